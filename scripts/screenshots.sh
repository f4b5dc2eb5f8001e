#!/usr/bin/env bash
# Renders the tray icon, the message dialog at each level, the About window,
# a limit stage (as the tray balloon shows it) and the last-minute countdown
# to docs/screenshots/*.png, on a private desktop (Xvfb + trayer, see
# test-desktop.sh) with openbox as window manager so that the windows carry
# their frames and titles; then the whole desktop on xfce4-panel's
# StatusNotifier tray, on trayer and on GNOME Shell with its AppIndicator
# extension (desktop-sni.png, desktop-xembed.png, desktop-gnome.png); and
# headless sway, a Wayland desktop without a tray (desktop-sway.png); and
# the Cockpit page (cockpit-*.png).
#   scripts/screenshots.sh [BUILD_DIR]     (default: build; configured if needed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screenshots

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$(nproc)" --target ui_screenshots velmora_icons VelmoraAgentDaemon VelmoraAgentUser velmora-agentctl

export VELMORA_SCREENSHOT_TOOL="$build/tests/ui_screenshots" VELMORA_SCREENSHOT_OUT="$out"
mkdir -p "$out"

# The windows one by one, on trayer's tray with openbox around them.
"$root/scripts/test-desktop.sh" --host xembed --wm bash -c '
    set -euo pipefail
    # A plain desktop colour behind the tray and the windows.
    convert -size 1280x800 "xc:#3b6e8f" png:- | display -window root - 2>/dev/null || true
    "$VELMORA_SCREENSHOT_TOOL" "$VELMORA_SCREENSHOT_OUT"
'

# The whole desktop on each kind of tray host: xfce4-panel (StatusNotifier)
# and trayer (XEmbed), a focused window the user works in, and a message that
# arrived meanwhile without taking the focus from it.
for host in sni xembed gnome; do
    "$root/scripts/test-desktop.sh" --host "$host" --wm bash -c '
        set -euo pipefail
        convert -size 1280x800 "xc:#3b6e8f" png:- | display -window root - 2>/dev/null || true
        xmessage -name focus-probe -title "Text editor (focused)" -geometry +120+420 \
            "The user types here; the message below does not take the keyboard." &
        probe=$!
        trap "kill $probe 2>/dev/null || true" EXIT
        xdotool search --sync --name "Text editor" >/dev/null
        sleep 0.5
        "$VELMORA_SCREENSHOT_TOOL" --desktop "$VELMORA_SCREENSHOT_OUT/desktop-$0.png"
    ' "$host"
done

# The Cockpit page, by its own test (headless Chromium through Cockpit's login
# page; root, for the test's accounts): cockpit-*.png.
"$root/scripts/test-desktop.sh" env VELMORA_SCREENSHOT_DIR="$out" VELMORA_SOURCE_DIR="$root" \
    VELMORA_BUILD_DIR="$build" /usr/bin/python3 "$root/tests/cockpit/test-cockpit-page.py"

# Headless sway run by nobody (a Wayland session has no X server and, here, no
# tray): the agent on Qt's Wayland platform with a message; taken with grim.
runtime=$(mktemp -d /tmp/velmora-sway.XXXXXX)
chown nobody: "$runtime"
chmod 0700 "$runtime"
printf 'output HEADLESS-1 resolution 1280x800 background #3b6e8f solid_color\nxwayland disable\n' >"$runtime/sway.conf"
chown nobody: "$runtime/sway.conf"
env -i PATH=/usr/bin:/bin HOME="$runtime" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless \
    WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- sway --config "$runtime/sway.conf" \
    >"$runtime/sway.log" 2>&1 &
sway_pid=$!
trap 'kill $sway_pid 2>/dev/null || true; wait $sway_pid 2>/dev/null || true; rm -rf "$runtime"' EXIT
for _ in $(seq 1 100); do [[ -S "$runtime/wayland-1" ]] && break; sleep 0.1; done
"$root/scripts/test-desktop.sh" --host none env -u DISPLAY WAYLAND_DISPLAY=wayland-1 XDG_RUNTIME_DIR="$runtime" \
    QT_QPA_PLATFORM=wayland "$VELMORA_SCREENSHOT_TOOL" --desktop "$out/desktop-sway.png"
