#!/usr/bin/env bash
# Renders the tray icon, the message dialog at each level and the About window
# to docs/screenshots/*.png, on a private desktop (Xvfb + trayer, see
# test-desktop.sh) with openbox as window manager so that the windows carry
# their frames and titles.
#   scripts/screenshots.sh [BUILD_DIR]     (default: build; configured if needed)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/screenshots

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j"$(nproc)" --target ui_screenshots velmora_icons

command -v openbox >/dev/null || echo "screenshots: openbox not found, windows will have no title bar" >&2

export VELMORA_SCREENSHOT_TOOL="$build/tests/ui_screenshots" VELMORA_SCREENSHOT_OUT="$out"
exec "$root/scripts/test-desktop.sh" bash -c '
    set -euo pipefail
    wm=""
    cleanup() { [[ -n "$wm" ]] && kill "$wm" 2>/dev/null; true; }
    trap cleanup EXIT
    # A plain desktop colour behind the tray and the windows.
    convert -size 1280x800 "xc:#3b6e8f" png:- | display -window root - 2>/dev/null || true
    if command -v openbox >/dev/null; then
        openbox --sm-disable >/dev/null 2>&1 &
        wm=$!
        sleep 1
    fi
    mkdir -p "$VELMORA_SCREENSHOT_OUT"
    "$VELMORA_SCREENSHOT_TOOL" "$VELMORA_SCREENSHOT_OUT"
'
