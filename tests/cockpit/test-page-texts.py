#!/usr/bin/python3
"""Every text of the Cockpit page (cockpit.gettext and ngettext in
sessions.js, translate="yes" and translate="placeholder" in index.html) is
translated in each po.LANG.js of the page, with the same $N places, for
every language the agent ships: those of the tray agent's catalogues
(data/translations/velmora_agent_LANG.ts) but English, the page's own."""
import glob
import json
import os
import re
import sys

source_dir = os.environ["VELMORA_SOURCE_DIR"]
page = os.path.join(source_dir, "data", "cockpit", "velmora-agent")
js = open(os.path.join(page, "sessions.js"), encoding="utf-8").read()
html = open(os.path.join(page, "index.html"), encoding="utf-8").read()
texts = set(re.findall(r'_\("((?:[^"\\]|\\.)*)"\)', js))
texts |= {singular for singular, _ in re.findall(r'ngettext\("((?:[^"\\]|\\.)*)", "((?:[^"\\]|\\.)*)"', js)}
texts |= {t.strip() for t in re.findall(r'<[^>]+translate="yes"[^>]*>([^<]+)<', html)}
texts |= set(re.findall(r'placeholder="([^"]+)" translate="placeholder"', html))
if len(texts) < 50:
    sys.exit("FAIL: only %d texts found: the patterns no longer match the page" % len(texts))

catalogues = glob.glob(os.path.join(source_dir, "data", "translations", "velmora_agent_*.ts"))
languages = sorted(re.fullmatch(r"velmora_agent_(.+)\.ts", os.path.basename(c)).group(1) for c in catalogues)
languages = [lang for lang in languages if lang != "en"]
if not languages:
    sys.exit("FAIL: no translation catalogues found in data/translations")

failures = 0
for lang in languages:
    if not os.path.exists(os.path.join(page, "po.%s.js" % lang)):
        print("FAIL: the agent ships %s but the page has no po.%s.js" % (lang, lang))
        failures += 1
        continue
    source = open(os.path.join(page, "po.%s.js" % lang), encoding="utf-8").read()
    # Each entry is one line: "text": [plural or null, translation...]
    entries = {}
    for key, value in re.findall(r'^    ("(?:[^"\\]|\\.)*"): (\[.*\]),?$', source, re.M):
        entries[json.loads(key)] = json.loads(value)
    for text in sorted(texts):
        if text not in entries:
            print("FAIL: %s lacks %r" % (lang, text))
            failures += 1
            continue
        places = sorted(re.findall(r"\$\d", text))
        for translation in entries[text][1:]:
            if sorted(re.findall(r"\$\d", translation)) != places:
                print("FAIL: %s: %r as %r changes its places" % (lang, text, translation))
                failures += 1
print("%d texts, languages %s, %d failures" % (len(texts), " ".join(languages), failures))
sys.exit(1 if failures else 0)
