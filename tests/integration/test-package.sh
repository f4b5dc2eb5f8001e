#!/usr/bin/env bash
# Makes the Debian package with scripts/package.sh (the one command an admin
# or CI runs), unpacks it into a scratch folder and checks what it holds:
# layout under /usr and /etc, control data, maintainer scripts, units,
# autostart entry, copyright, completion, man pages, lintian's verdict, and
# that the packaged programs run.
# Run by ctest (test_package) with VELMORA_SOURCE_DIR; the package is built
# in $VELMORA_PACKAGE_BUILD_DIR (default: build-package in the checkout).
set -euo pipefail

source_dir=${VELMORA_SOURCE_DIR:?}
build=${VELMORA_PACKAGE_BUILD_DIR:-$source_dir/build-package}
export VELMORA_PACKAGE_BUILD_DIR=$build
work=$(mktemp -d /tmp/velmora-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check_file() { [[ -f "$root$1" ]] || fail "missing $1"; }
check_exec() { [[ -f "$root$1" && -x "$root$1" ]] || fail "missing or not executable: $1"; }
# The languages the agent ships: its tray agent's catalogues but English, the
# source language. The page and the polkit actions are translated into each.
languages=$(find "$source_dir/data/translations" -name 'velmora_agent_*.ts' -printf '%f\n' |
    sed 's/^velmora_agent_\(.*\)\.ts$/\1/' | grep -vx en | sort)
[[ -n $languages ]] || fail "no translation catalogues in data/translations"

# A Debian package installs under /usr and /etc, whatever this tree's prefix.
PKG_PREFIX=/usr PKG_BINDIR=/usr/bin PKG_SBINDIR=/usr/sbin PKG_LIBEXECDIR=/usr/libexec
PKG_DATADIR=/usr/share PKG_MANDIR=/usr/share/man PKG_SYSCONFDIR=/etc

"$source_dir/scripts/package.sh" "$work/out" >"$work/package.log" 2>&1 || {
    cat "$work/package.log" >&2
    echo "FAIL: scripts/package.sh failed" >&2
    exit 1
}
deb=$(tail -n 1 "$work/package.log")
[[ -f "$deb" && $deb == "$work/out/velmora-agent_"*.deb ]] || {
    cat "$work/package.log" >&2
    echo "FAIL: scripts/package.sh named no package in $work/out: $deb" >&2
    exit 1
}
echo "built $(basename "$deb")"

# lintian's verdict, as package.sh printed it: no errors at all.
sed -n '/^=== lintian/,$p' "$work/package.log" | grep -E '^[EWI]: ' || true
errors=$(grep -c '^E: ' "$work/package.log" || true)
[[ $errors -eq 0 ]] || fail "lintian reports $errors error(s)"
grep -q '^=== lintian' "$work/package.log" || fail "package.sh did not run lintian"

# The Cockpit page's package: arch all, the page's files where Cockpit
# looks for packages, nothing else but its doc folder.
cockpit_deb=$(grep -x "$work/out/velmora-agent-cockpit_.*_all.deb" "$work/package.log" || true)
if [[ -f "$cockpit_deb" ]]; then
    [[ $(dpkg-deb -f "$cockpit_deb" Architecture) == all ]] || fail "velmora-agent-cockpit is not arch all"
    [[ $(dpkg-deb -f "$cockpit_deb" Depends) == *cockpit-bridge* ]] || fail "velmora-agent-cockpit does not depend on cockpit-bridge"
    page=$work/cockpit-root
    dpkg-deb -x "$cockpit_deb" "$page"
    for file in manifest.json index.html sessions.js sessions.css $(printf 'po.%s.js ' $languages); do
        [[ -f "$page/usr/share/cockpit/velmora-agent/$file" ]] || fail "velmora-agent-cockpit lacks $file"
    done
    python3 -c 'import json, sys; m = json.load(open(sys.argv[1])); assert m["menu"]["index"]["label"] == "Sessions"' \
        "$page/usr/share/cockpit/velmora-agent/manifest.json" || fail "the page's manifest names no Sessions menu entry"
    others=$(dpkg-deb -c "$cockpit_deb" | awk '{print $6}' | grep -vE '^\./$|^\./usr/$|^\./usr/share/$|^\./usr/share/(cockpit|doc)/' || true)
    [[ -z "$others" ]] || fail "unexpected paths in velmora-agent-cockpit: $others"
else
    fail "scripts/package.sh made no velmora-agent-cockpit package"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
dpkg-deb -c "$deb" >"$work/contents"

# Programs, data, integration files.
check_exec "$PKG_BINDIR/VelmoraAgentUser"
check_exec "$PKG_SBINDIR/VelmoraAgentDaemon"
check_exec "$PKG_BINDIR/velmora-agentctl"
# The old path, for one release: a relative link to the one in bin.
[[ -L "$root$PKG_SBINDIR/velmora-agentctl" && "$(readlink "$root$PKG_SBINDIR/velmora-agentctl")" == ../bin/velmora-agentctl ]] ||
    fail "$PKG_SBINDIR/velmora-agentctl is not a link to ../bin/velmora-agentctl"
check_exec "$PKG_LIBEXECDIR/velmora-agent/velmora-agent-session"
check_file "$PKG_SYSCONFDIR/velmora-agent/agent.conf"
check_file "$PKG_SYSCONFDIR/xdg/autostart/velmora-agent.desktop"
check_file "$PKG_PREFIX/lib/systemd/system/velmora-agentd.service"
check_file "$PKG_PREFIX/lib/systemd/user/velmora-agent-user.service"
check_file "$PKG_DATADIR/bash-completion/completions/velmora-agentctl"
check_file "$PKG_DATADIR/doc/velmora-agent/changelog.gz"
check_file "$PKG_DATADIR/doc/velmora-agent/examples/velmora-agent.yml"
check_file "$PKG_DATADIR/doc/velmora-agent/examples/velmora-agent.rules.yml"
# polkit's actions (CONTROL_POLKIT): all eight, granted by no default.
policy=$root$PKG_DATADIR/polkit-1/actions/org.velmora.agent.policy
if [[ -f $policy ]]; then
    xmllint --noout "$policy" || fail "org.velmora.agent.policy is not well-formed XML"
    for action in view message script logoff extend policy schedule audit; do
        grep -q "<action id=\"org.velmora.agent.$action\">" "$policy" || fail "no action org.velmora.agent.$action"
        for lang in $languages; do
            for element in description message; do
                [[ $(xmllint --xpath "count(//action[@id='org.velmora.agent.$action']/$element[@xml:lang='$lang'])" "$policy") == 1 ]] ||
                    fail "org.velmora.agent.$action has no $element in $lang"
            done
        done
    done
    grants=$(grep -oE '<allow_(any|inactive|active)>[^<]*<' "$policy" | sort | uniq -c)
    [[ $(grep -c 'auth_admin_keep' <<<"$grants") -eq 3 && $(wc -l <<<"$grants") -eq 3 ]] ||
        fail "org.velmora.agent.policy has defaults other than auth_admin_keep: $grants"
else
    fail "missing $PKG_DATADIR/polkit-1/actions/org.velmora.agent.policy"
fi
# The licence in Debian's machine-readable form.
copyright=$root$PKG_DATADIR/doc/velmora-agent/copyright
if [[ -f $copyright ]]; then
    head -n 1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright is not machine-readable"
    grep -q '^License: BSD-3-Clause' "$copyright" || fail "copyright names no BSD-3-Clause licence"
    grep -q '^Copyright: 2026 The Velmora agent authors' "$copyright" || fail "copyright names no holder"
else
    fail "missing $PKG_DATADIR/doc/velmora-agent/copyright"
fi
for lang in en es de fr; do
    check_file "$PKG_DATADIR/velmora-agent/translations/velmora_agent_$lang.qm"
done
themes=$(find "$root$PKG_DATADIR/velmora-agent/img" -name index.theme 2>/dev/null | wc -l)
[[ $themes -ge 1 ]] || fail "no icon theme (index.theme) under $PKG_DATADIR/velmora-agent/img"
icons=$(find "$root$PKG_DATADIR/velmora-agent/img" -name 'velmora-agent.*' 2>/dev/null | wc -l)
[[ $icons -ge 1 ]] || fail "no icon velmora-agent in the icon theme"
for page in man1/VelmoraAgentUser.1 man8/VelmoraAgentDaemon.8 man8/velmora-agentctl.8; do
    check_file "$PKG_MANDIR/$page.gz"
    if [[ -f "$root$PKG_MANDIR/$page.gz" ]]; then
        warnings=$(zcat "$root$PKG_MANDIR/$page.gz" | groff -man -Tutf8 -ww -z 2>&1 || true)
        [[ -z "$warnings" ]] || fail "$page: $warnings"
    fi
done
# Nothing outside the prefix and the configuration folder; no build paths.
while read -r path; do
    case $path in
    ./ | .$PKG_PREFIX/* | .$PKG_PREFIX/ | .$PKG_SYSCONFDIR/* | .$PKG_SYSCONFDIR/ | ./etc/ | ./usr/) ;;
    *) fail "unexpected path in the package: $path" ;;
    esac
done < <(awk '{print $6}' "$work/contents")
grep -rl --binary-files=text "$build" "$root$PKG_SYSCONFDIR" "$root$PKG_PREFIX/lib/systemd" \
    "$root$PKG_LIBEXECDIR" >/dev/null 2>&1 && fail "a packaged text file names the build tree"

# Control data: library dependencies found by dpkg-shlibdeps, the system bus
# and the Wayland client library the tray agent opens at run time,
# configuration files kept on upgrade, maintainer scripts.
control=$work/control/control
depends=$(sed -n 's/^Depends: //p' "$control")
for dep in libc6 libqt5core5a libqt5gui5 libqt5widgets5 libqt5dbus5 dbus libwayland-client0; do
    [[ ",$depends," =~ [,\ ]$dep[\ ,\(] ]] || fail "Depends lacks $dep: $depends"
done
grep -qx "Package: velmora-agent" "$control" || fail "package name"
grep -qx "$PKG_SYSCONFDIR/velmora-agent/agent.conf" "$work/control/conffiles" || fail "agent.conf is not a conffile"
grep -qx "$PKG_SYSCONFDIR/xdg/autostart/velmora-agent.desktop" "$work/control/conffiles" ||
    fail "the autostart entry is not a conffile"
for script in postinst prerm postrm; do
    [[ -x "$work/control/$script" ]] || { fail "no executable $script"; continue; }
    sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'daemon-reload' "$work/control/postinst" || fail "postinst does not reload systemd"
recommends=$(sed -n 's/^Recommends: //p' "$control")
[[ ",$recommends," =~ [,\ ]qttranslations5-l10n[\ ,\(] ]] || fail "Recommends lacks qttranslations5-l10n: $recommends"
suggests=$(sed -n 's/^Suggests: //p' "$control")
[[ ",$suggests," =~ [,\ ]prometheus-node-exporter[\ ,\(] ]] || fail "Suggests lacks prometheus-node-exporter: $suggests"
# GNOME's tray comes with its AppIndicator extension.
[[ ",$suggests," =~ [,\ ]gnome-shell-extension-appindicator[\ ,\(] ]] \
    || fail "Suggests lacks gnome-shell-extension-appindicator: $suggests"

# The files name the packaged programs.
desktop=$root$PKG_SYSCONFDIR/xdg/autostart/velmora-agent.desktop
exec_path=$(sed -n 's/^Exec=//p' "$desktop")
[[ -x "$root$exec_path" ]] || fail "autostart Exec=$exec_path is not in the package"
grep -q "^agent=.*$PKG_BINDIR/VelmoraAgentUser" "$root$PKG_LIBEXECDIR/velmora-agent/velmora-agent-session" ||
    fail "the session wrapper does not start $PKG_BINDIR/VelmoraAgentUser"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$desktop" || fail "autostart entry does not validate"
fi

# The service unit: readiness, watchdog, reload and state folder.
unit=$root$PKG_PREFIX/lib/systemd/system/velmora-agentd.service
for line in Type=notify NotifyAccess=main StateDirectory=velmora-agent 'ExecReload=/bin/kill -HUP $MAINPID' \
    ReadWritePaths=-/var/lib/prometheus/node-exporter ReadWritePaths=/run; do
    grep -qxF "$line" "$unit" 2>/dev/null || fail "velmora-agentd.service lacks $line"
done
grep -qE '^WatchdogSec=[1-9]' "$unit" 2>/dev/null || fail "velmora-agentd.service has no watchdog"

# Units: systemd's own checker, with ExecStart pointed into the scratch root
# (the programs are not installed on this machine).
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units" "$work/runtime"
    chmod 700 "$work/runtime"
    for unit in system/velmora-agentd.service user/velmora-agent-user.service; do
        src=$root$PKG_PREFIX/lib/systemd/$unit
        [[ -f "$src" ]] || continue
        exec_start=$(sed -n 's/^ExecStart=//p' "$src" | awk '{print $1}')
        [[ -x "$root$exec_start" ]] || fail "$unit: ExecStart=$exec_start is not in the package"
        copy=$work/units/$(basename "$unit")
        sed "s|^ExecStart=|ExecStart=$root|" "$src" >"$copy"
        mode=()
        [[ $unit == user/* ]] && mode=(--user)
        XDG_RUNTIME_DIR=$work/runtime systemd-analyze verify --man=no "${mode[@]}" "$copy" >"$work/verify.log" 2>&1 ||
            fail "$unit: $(cat "$work/verify.log")"
    done
fi

# The packaged (stripped) programs run and find their packaged data.
version=$("$root$PKG_BINDIR/VelmoraAgentUser" --version 2>/dev/null) || fail "VelmoraAgentUser --version failed"
[[ -n "$version" ]] || fail "VelmoraAgentUser --version printed nothing"
"$root$PKG_BINDIR/velmora-agentctl" --help >/dev/null || fail "velmora-agentctl --help failed"
"$root$PKG_SBINDIR/velmora-agentctl" --version >/dev/null || fail "velmora-agentctl --version through the sbin link failed"
"$root$PKG_SBINDIR/VelmoraAgentDaemon" --version >/dev/null || fail "VelmoraAgentDaemon --version failed"

# cmake --install lays out the same files as the package.
DESTDIR=$work/installed cmake --install "$build" >/dev/null
(cd "$work/installed" && find . -type f -o -type l | sort) >"$work/installed.list"
(cd "$root" && find . -type f -o -type l | sort) >"$work/package.list"
diff -u "$work/installed.list" "$work/package.list" || fail "cmake --install and the package differ"

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed; package contents:" >&2
    cat "$work/contents" >&2
    exit 1
fi
echo "package layout OK"
