#!/usr/bin/env bash
# Installs what the demo needs and is missing (scripts/install-deps.sh --demo,
# none of the tests' tools), builds, and runs a demo of the agent: the agent
# service and one tray agent, as the calling user, on a private desktop (Xvfb
# with trayer as the tray host, openbox, Debian's xfce4-notifyd as the
# notification server, private D-Bus buses standing in for the session and
# system buses), so that nothing it does reaches a real session. Its
# configuration shows what users see before an end: the notifications of
# each stage, the countdown of the last minute and the offer of more time
# (`velmora-agentctl policy --max-session 300` right after the start shows
# all of them). Everything of the demo is in the folder demo/ of this checkout:
#   demo/agent.conf          its configuration (sockets and state inside demo/)
#   demo/velmora-agentctl    the admin tool, aimed at the demo
#   demo/screenshot [FILE]   a picture of the demo's desktop (demo/desktop.png), taken
#                            once the desktop has settled (windows mapped, notifications
#                            drawn: the same pixels for 1.2 s)
#   demo/logs/               the service's and the tray agent's logs, kept after the end
# Stop it with Ctrl-C, or SIGINT/SIGTERM to this script: the tray agent leaves
# first (its logout reaches the service), then the service; the last line
# gives the tray agent's exit status, which is also the script's.
#
#   scripts/run-agent.sh [--debug] [--this-display]
#   --debug          log at debug level (also VELMORA_LOG_LEVEL=debug); info otherwise
#   --this-display   run on $DISPLAY with the session's own buses instead
#                    (a logoff or a used-up limit then ends your real session)
# VELMORA_BUILD_DIR names the build folder (build by default).
set -euo pipefail
cd "$(dirname "$0")/.."

# A background job of a non-interactive shell starts with SIGINT ignored, and
# bash cannot trap a signal ignored at entry: start again with it restored,
# so that SIGINT stops the demo in order wherever the script was started.
if [[ -z "${VELMORA_RUN_AGENT_SIGNALS:-}" ]]; then
    export VELMORA_RUN_AGENT_SIGNALS=1
    exec env --default-signal=INT,TERM "$0" "$@"
fi

level=${VELMORA_LOG_LEVEL:-info}
here=0
for arg in "$@"; do
    case "$arg" in
    --debug) level=debug ;;
    --this-display) here=1 ;;
    *) echo "usage: scripts/run-agent.sh [--debug] [--this-display]" >&2; exit 2 ;;
    esac
done

build=${VELMORA_BUILD_DIR:-build}
demo="$PWD/demo"
if [[ -z "${VELMORA_RUN_AGENT_BUILT:-}" ]]; then
    if [[ -f "$demo/pid" ]] && kill -0 "$(cat "$demo/pid")" 2>/dev/null; then
        echo "run-agent: a demo already runs (pid $(cat "$demo/pid")); stop it first" >&2
        exit 1
    fi
    scripts/install-deps.sh --demo
    launcher=
    command -v ccache >/dev/null && launcher=ccache
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" >/dev/null
    cmake --build "$build" -j"$(nproc)" --target VelmoraAgentDaemon VelmoraAgentUser velmora-agentctl velmora_icons \
        velmora_translations
fi
bin=$(cd "$build/bin" && pwd)

if [[ "$here" == 0 && -z "${VELMORA_RUN_AGENT_BUILT:-}" ]]; then
    # This script again, inside the private desktop. It runs in a session of
    # its own so that Ctrl-C reaches only this script, which then stops the
    # demo in order before the X server goes.
    echo "run-agent: starting a private desktop (Xvfb, trayer, openbox)" >&2
    mkdir -p "$demo"
    VELMORA_RUN_AGENT_BUILT=1 VELMORA_LOG_LEVEL=$level setsid scripts/test-desktop.sh --wm "$0" &
    desktop=$!
    stop() {
        # The demo writes its pid as soon as the desktop is up.
        for _ in $(seq 1 100); do [[ -f "$demo/pid" ]] && break; sleep 0.1; done
        [[ -f "$demo/pid" ]] && kill -TERM "$(cat "$demo/pid")" 2>/dev/null
    }
    trap stop INT TERM
    status=0
    while kill -0 "$desktop" 2>/dev/null; do
        wait "$desktop" && status=0 || status=$?
    done
    exit "$status"
fi

# The demo itself, on $DISPLAY.
mkdir -p "$demo/logs" "$demo/state"
echo $$ >"$demo/pid"
# A socket path has at most 107 bytes: a checkout deep in the tree gets its
# sockets in a folder of its own under /tmp.
sock="$demo/sock"
if [[ ${#sock} -gt 80 ]]; then
    sock=$(mktemp -d /tmp/velmora-demo.XXXXXX)
    chmod 0755 "$sock"
else
    rm -rf "$sock"
    mkdir -m 0755 "$sock"
fi
# The tray agent creates its log file itself, private to this user.
rm -f "$demo/logs/service.log" "$demo/logs/agent.log"
cat >"$demo/agent.conf" <<CONF
# Written by scripts/run-agent.sh for its demo; rewritten at each start.
IPC_SOCKET_DIR = $sock
STATE_DIR = $demo/state
# A planned logoff's --no-new-logins closes the demo, not the machine.
NOLOGIN_FILE = $demo/state/nologin
LOG_LEVEL = $level
AGENT_LOG_FILE = $demo/logs/agent.log
# What users see before an end: a notification at each stage, the last
# minute counted down on screen, and a button for more time (twice 2 min).
SESSION_NOTIFY = true
SESSION_WARNINGS = 4m, 2m, 1m
SESSION_EXTEND = 120
SESSION_EXTEND_MAX = 2
CONF
export VELMORA_AGENT_CONFIG="$demo/agent.conf"

cat >"$demo/velmora-agentctl" <<TOOL
#!/bin/sh
# The admin tool, aimed at the demo of scripts/run-agent.sh.
VELMORA_AGENT_CONFIG='$demo/agent.conf' exec '$bin/velmora-agentctl' "\$@"
TOOL
cat >"$demo/screenshot" <<SHOT
#!/bin/sh
# A picture of the demo's desktop (display $DISPLAY) into a PNG file, once
# the desktop has settled: a message or notification sent just before has
# been mapped and drawn when the pixels stay the same for 1.2 s (looks 0.3 s
# apart; 10 s at most).
out=\${1:-'$demo/desktop.png'}
export DISPLAY='$DISPLAY'
look() { import -window root -depth 8 rgb:- 2>/dev/null | md5sum; }
last=\$(look)
same=0
i=0
while [ \$same -lt 4 ] && [ \$i -lt 33 ]; do
    sleep 0.3
    now=\$(look)
    if [ "\$now" = "\$last" ]; then same=\$((same + 1)); else same=0; fi
    last=\$now
    i=\$((i + 1))
done
import -window root "\$out" && echo "screenshot: \$out"
SHOT
chmod 0755 "$demo/velmora-agentctl" "$demo/screenshot"

pids=()
cleanup() {
    trap - EXIT INT TERM
    # Newest first: the tray agent says goodbye before the service goes.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    [[ "$sock" == "$demo/sock" ]] || rm -rf "$sock"
    rm -f "$demo/pid"
}
trap cleanup EXIT

# Debian's notification server on the demo's session bus (the bus would not
# start it by itself: test-desktop.sh's buses start no service of the machine).
notifyd=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/xfce4/notifyd/xfce4-notifyd
if [[ "$here" == 0 && -x "$notifyd" ]]; then
    setsid "$notifyd" >"$demo/logs/notifyd.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 50); do
        dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' && break
        sleep 0.1
    done
elif [[ "$here" == 0 ]]; then
    echo "run-agent: xfce4-notifyd is missing: the warnings show as tray balloons" >&2
fi

# A session of its own: Ctrl-C is for this script, which stops the tray
# agent first, so that its logout still reaches the service.
setsid "$bin/VelmoraAgentDaemon" 2>"$demo/logs/service.log" &
pids+=($!)
for _ in $(seq 1 50); do compgen -G "$sock/ipc-*.sock" >/dev/null && break; sleep 0.1; done

"$bin/VelmoraAgentUser" &
agent=$!
pids+=($agent)
# From now on a stop request ends the tray agent; the wait below then gets its status.
trap 'kill -TERM "$agent" 2>/dev/null || true' INT TERM

cat >&2 <<INFO
run-agent: the demo runs on display $DISPLAY: service pid ${pids[-2]}, tray agent pid $agent (logging at $level)
run-agent: notifications, stages (4m, 2m, 1m), the countdown and more time are on:
    velmora-agentctl policy --max-session 300    # shows them, counted from the agent's start
run-agent: control it from any shell, as this user:
    export PATH="$demo:\$PATH"    # velmora-agentctl now aims at the demo
    velmora-agentctl sessions
run-agent: or call $demo/velmora-agentctl directly
run-agent: a picture of its desktop: $demo/screenshot  (writes $demo/desktop.png)
run-agent: logs: $demo/logs/service.log and $demo/logs/agent.log (kept after the end)
run-agent: stop with Ctrl-C
INFO

set +e
while :; do
    wait "$agent"
    status=$?
    # A trapped signal interrupts the wait; the agent is then still winding down.
    kill -0 "$agent" 2>/dev/null || break
done
set -e
cleanup
echo "run-agent: logs kept in $demo/logs (service.log, agent.log)" >&2
echo "run-agent: the tray agent ended with status $status" >&2
exit "$status"
