#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent service with a tray
# agent on this display; with no display, on a private Xvfb with a tray.
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "Built in $build; the service and the tray agent are started by later changes." >&2
