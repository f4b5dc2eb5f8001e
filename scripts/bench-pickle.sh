#!/usr/bin/env bash
# Builds bench_pickle with the shipped package's build type and flags
# (scripts/product-flags.sh) and prints the decoder's speed beside CPython's
# pickle.loads on the same bytes. Usage: scripts/bench-pickle.sh [python3]
# Env: BENCH_BUILD_DIR (build-bench). Run it on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/product-flags.sh
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target bench_pickle >/dev/null
python3 --version >&2
"$build/bin/bench_pickle" "$@"
