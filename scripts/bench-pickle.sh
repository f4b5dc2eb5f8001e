#!/usr/bin/env bash
# Builds bench_pickle (Release) and prints the decoder's speed beside CPython's
# pickle.loads on the same bytes. Usage: scripts/bench-pickle.sh [python3]
# Env: BENCH_BUILD_DIR (build-bench). Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target bench_pickle >/dev/null
python3 --version >&2
"$build/bin/bench_pickle" "$@"
