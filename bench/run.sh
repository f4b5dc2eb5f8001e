#!/usr/bin/env bash
# Every benchmark of the project in one run, written as a Markdown table to
# docs/performance.md (or OUT): each figure beside its floor measured in the
# same run, the ratio and the goal.
#
#   bench/run.sh [--quick] [OUT]
#
# Builds what it needs (RelWithDebInfo in $VELMORA_BUILD_DIR, default
# build-perf; the pickle benchmark builds Release in <that>-pickle), then runs
#   - scripts/bench-pickle.sh   pickle decoding beside CPython's
#   - scripts/bench-service.sh  1,000-session fan-out of the real service
#   - bench/perf.py inside scripts/test-desktop.sh (private Xvfb, trayer,
#     private buses, the fake logind): the tray agent's memory (1 and 50 at
#     once), start to tray icon visible, a login storm (100 agents started at
#     once until every icon is mapped), idle CPU and wake-ups over 60 s,
#     message to dialog shown, and the ways out, each beside its floor
#     (bench/floor: a Qt program that only shows a tray icon; bench/agent:
#     a raw Unix-socket round trip).
# Takes about 14 minutes on 2 cores; --quick (5 agents, a storm of 20, 10 s
# idle, fewer repetitions) about 4, for trying it out. Run it on an otherwise
# quiet machine: the times move with the load (the table's header gives the
# load average); memory and CPU times much less. Needs: Xvfb, trayer,
# xdpyinfo, xwininfo, dbus-daemon, python3 (see scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
if [[ "${1:-}" == --quick ]]; then
    quick=(--agents 5 --idle 10 --starts 5 --messages 50 --storm 20)
    shift
fi
out=${1:-docs/performance.md}
build=${VELMORA_BUILD_DIR:-build-perf}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "bench: building in $build" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=ON -DVELMORA_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target VelmoraAgentUser VelmoraAgentDaemon velmora-agentctl fake_logind \
    velmora_icons velmora_translations bench_tray_floor bench_xwatch bench_socket_rtt >/dev/null

results=$(mktemp -d /tmp/velmora-bench.XXXXXX)
trap 'rm -rf "$results"' EXIT

echo "bench: pickle decoder (scripts/bench-pickle.sh)" >&2
BENCH_BUILD_DIR="$build-pickle" scripts/bench-pickle.sh >"$results/pickle.txt" 2>&1 || echo "bench: the pickle benchmark failed" >&2
echo "bench: service fan-out (scripts/bench-service.sh)" >&2
VELMORA_BUILD_DIR="$build" scripts/bench-service.sh >"$results/service.txt" 2>&1 || echo "bench: the service benchmark failed" >&2

echo "bench: tray agent, on a private desktop" >&2
scripts/test-desktop.sh python3 bench/perf.py --bin "$build/bin" --out "$out" \
    --pickle "$results/pickle.txt" --service "$results/service.txt" --notes bench/notes.md "${quick[@]}"
echo "bench: table written to $out" >&2
