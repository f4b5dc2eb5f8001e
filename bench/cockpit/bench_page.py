#!/usr/bin/python3
"""The Cockpit page's refresh of a large host: the sessions table of 1,000
sessions (with the state columns) rendered in headless Chromium, as a
refresh every few seconds renders it. Goal: under 1 s.

The page is loaded from the tree (data/cockpit/velmora-agent/index.html)
with a stand-in for cockpit.js that answers nothing (no Cockpit, no tool),
then given the listing through the page's own render entry point: the time
is the page's work from the listing to the table laid out and painted
(the next animation frame), median and worst of the runs. A second figure
sorts and filters the same table, as a click or a key does.

    bench/cockpit/bench_page.py [SESSIONS] [RUNS]
"""
import os
import statistics
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

sessions = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 15
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
page = os.path.realpath(os.path.join(root, "data", "cockpit", "velmora-agent", "index.html"))

# What the page needs of cockpit.js: texts, formats, and a spawn that never answers.
STUB = r"""
window.cockpit = {
    gettext: t => t, ngettext: (a, b, n) => n == 1 ? a : b, translate: () => {},
    format: (f, ...a) => f.replace(/\$(\d)/g, (m, i) => String(a[i])),
    locale: () => {},
    spawn: () => { const p = new Promise(() => {}); p.catch = () => p; return p; },
};
"""

MEASURE = r"""
const done = arguments[arguments.length - 1];
const n = arguments[0];
// The shape of velmora-agentctl --json sessions, every field.
const states = ["active", "idle", "locked", "no-agent"];
const reasons = ["max", "idle", "locked", "plan", "shutdown"];
const rows = [];
for (let i = 0; i < n; i++) {
    const agent = i % 10 != 0;
    rows.push({ id: agent ? i : null, uid: 2000 + i, user: "student" + i, seconds: 60 * i,
                logind_session: String(100 + i), agent: agent, state: agent ? states[i % 3] : "no-agent",
                idle_seconds: i % 600, locked_since: i % 3 == 2 ? "2027-01-01T08:00:00+00:00" : null,
                ends_at: i % 7 == 0 ? null : "2027-01-01T10:00:00Z", ends_in: i % 7 == 0 ? null : 7200 - i,
                end_reason: i % 7 == 0 ? null : reasons[i % 5], extensions_used: i % 3, extensions_left: 2 - i % 3,
                remote_host: "thin-" + (i % 50), seat: "seat0", display: ":" + (10 + i) });
}
const start = performance.now();
window.velmoraSessions.render(rows);
void document.body.offsetHeight;
requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
"""

SORT_FILTER = r"""
const done = arguments[arguments.length - 1];
const start = performance.now();
document.querySelector("#sessions-head th[data-key='idle_seconds'] button").click();
const filter = document.getElementById("filter");
filter.value = "student1";
filter.dispatchEvent(new Event("input"));
filter.value = "";
filter.dispatchEvent(new Event("input"));
void document.body.offsetHeight;
requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)));
"""

options = webdriver.ChromeOptions()
for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                 "--allow-file-access-from-files", "--user-data-dir=" + tempfile.mkdtemp(prefix="velmora-bench.")):
    options.add_argument(argument)
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": STUB})
    driver.get("file://" + page)
    driver.set_script_timeout(60)
    driver.execute_async_script(MEASURE, 10)  # warm the page's code
    refresh = [driver.execute_async_script(MEASURE, sessions) for _ in range(runs)]
    rows = driver.execute_script("return document.querySelectorAll('#sessions-body tr').length")
    assert rows == sessions, "rendered %d rows of %d" % (rows, sessions)
    sort_filter = [driver.execute_async_script(SORT_FILTER) for _ in range(runs)]
finally:
    driver.quit()

goal = 1000.0
median = statistics.median(refresh)
print("| page | sessions | median | worst | goal |")
print("|---|---|---|---|---|")
print("| refresh (listing to painted table) | %d | %.0f ms | %.0f ms | < %.0f ms |" % (sessions, median, max(refresh), goal))
print("| sort by a column, filter and clear | %d | %.0f ms | %.0f ms | |" % (sessions, statistics.median(sort_filter), max(sort_filter)))
sys.exit(0 if median < goal else 1)
