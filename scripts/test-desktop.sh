#!/usr/bin/env bash
# Runs a command inside a private test desktop: an Xvfb display that does not
# reset when its last client leaves, Debian's trayer as the system-tray host,
# a private D-Bus session bus and a private bus standing in for the system bus
# (DBUS_SYSTEM_BUS_ADDRESS), where tests run a fake logind.
#   scripts/test-desktop.sh COMMAND [ARGS...]
# With VELMORA_NO_TRAY=1 no tray host is started.
set -euo pipefail

work=$(mktemp -d /tmp/velmora-desktop.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

display=""
for n in $(seq 70 199); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=$n; break; fi
done
[[ -n "$display" ]] || { echo "test-desktop: no free X display number" >&2; exit 1; }

Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=":$display"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "test-desktop: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Private session bus.
dbus-daemon --session --address="unix:path=$work/session_bus" --nofork --nopidfile >"$work/session-bus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session_bus"

# Private stand-in for the system bus: same policy as a session bus, so the
# fake logind may own org.freedesktop.login1 there.
dbus-daemon --session --address="unix:path=$work/system_bus" --nofork --nopidfile >"$work/system-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus"
for _ in $(seq 1 50); do [[ -S "$work/session_bus" && -S "$work/system_bus" ]] && break; sleep 0.1; done

if [[ "${VELMORA_NO_TRAY:-0}" != 1 ]]; then
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent false >"$work/trayer.log" 2>&1 &
    pids+=($!)
    # Wait until the tray owns the system-tray selection of screen 0.
    for _ in $(seq 1 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK >/dev/null 2>&1 || true
        if xwininfo -root -tree 2>/dev/null | grep -qi trayer; then break; fi
        sleep 0.1
    done
    sleep 0.3
fi

export VELMORA_TEST_DESKTOP="$work"
set +e
"$@"
status=$?
set -e
exit $status
