#!/usr/bin/env bash
# Every benchmark of the project in one run, written as a Markdown table to
# docs/performance.md (or OUT): each figure beside its floor measured in the
# same run, the ratio and the goal.
#
#   bench/run.sh [--quick] [OUT]
#
# Builds what it needs in $VELMORA_BUILD_DIR (default build-perf) with the
# shipped package's build type and flags (scripts/product-flags.sh), then runs
#   - scripts/bench-pickle.sh   pickle decoding beside CPython's
#   - scripts/bench-service.sh  1,000-session fan-out of the real service
#   - bench_service_flood       root's login and control command while another
#     user floods the service (as root: its attacker runs as nobody)
#   - bench_service_steady      a full terminal host at rest: 1,000 governed
#     sessions in the fake logind with an agent each (as root, inside
#     scripts/test-desktop.sh): the service's CPU, logind calls and account
#     lookups over 60 s, memory per session, 100 sessions due at once
#   - bench/perf.py inside scripts/test-desktop.sh (private Xvfb, trayer,
#     private buses, the fake logind): the tray agent's memory (1 and 50 at
#     once), start to tray icon visible, a login storm (100 agents started at
#     once until every icon is mapped), idle CPU and wake-ups over 60 s,
#     message to dialog shown, and the ways out, each beside its floor
#     (bench/floor: a Qt program that only shows a tray icon; bench/agent:
#     a raw Unix-socket round trip).
# Takes about 16 minutes on 2 cores; --quick (5 agents, a storm of 20, 10 s
# idle, fewer repetitions) about 4, for trying it out. Run it on an otherwise
# quiet machine: the times move with the load (the table's header gives the
# load average); memory and CPU times much less. Needs: Xvfb, trayer,
# xdpyinfo, xwininfo, dbus-daemon, python3 (see scripts/install-deps.sh).
# The table holds this run's figures only (the method and the analysis of
# earlier runs are in bench/notes.md); a benchmark that fails stops the run
# with its output and no table is written.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/product-flags.sh

quick=()
flood_samples=()
steady=(1000 60 100)
if [[ "${1:-}" == --quick ]]; then
    quick=(--agents 5 --idle 10 --starts 5 --messages 50 --storm 20)
    flood_samples=(50)
    steady=(200 10 20)
    shift
fi
out=${1:-docs/performance.md}
build=${VELMORA_BUILD_DIR:-build-perf}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

echo "bench: building in $build" >&2
cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON -DVELMORA_TESTS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target VelmoraAgentUser VelmoraAgentDaemon velmora-agentctl fake_logind \
    velmora_icons velmora_translations bench_tray_floor bench_xwatch bench_socket_rtt bench_service_flood bench_service_steady bench_nss_directory >/dev/null

results=$(mktemp -d /tmp/velmora-bench.XXXXXX)
trap 'rm -rf "$results"' EXIT

# Runs one benchmark into $results/NAME.txt; its failure ends the run.
part() { # name, what, command...
    local name=$1 what=$2; shift 2
    echo "bench: $what" >&2
    "$@" >"$results/$name.txt" 2>&1 || {
        local status=$?
        cat "$results/$name.txt" >&2
        echo "bench: $what failed (status $status); no table written" >&2
        exit 1
    }
}
part pickle "pickle decoder (scripts/bench-pickle.sh)" env BENCH_BUILD_DIR="$build" scripts/bench-pickle.sh
part service "service fan-out (scripts/bench-service.sh)" env VELMORA_BUILD_DIR="$build" scripts/bench-service.sh
part flood "service under another user's flood (bench_service_flood)" "$build/bin/bench_service_flood" \
    "${flood_samples[@]}"
part steady "a full terminal host at rest (bench_service_steady)" scripts/test-desktop.sh \
    "$build/bin/bench_service_steady" "${steady[@]}"

echo "bench: tray agent, on a private desktop" >&2
scripts/test-desktop.sh python3 bench/perf.py --bin "$build/bin" --out "$out" \
    --pickle "$results/pickle.txt" --service "$results/service.txt" --flood "$results/flood.txt" --steady "$results/steady.txt" "${quick[@]}"
echo "bench: table written to $out" >&2
