#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test inside a
# private test desktop. Usage: scripts/run-tests.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build-tests}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
scripts/test-desktop.sh ctest --test-dir "$build" --output-on-failure "$@"
