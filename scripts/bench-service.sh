#!/usr/bin/env bash
# Benchmark of the agent service: SESSIONS (default 1000) light sessions on
# the real VelmoraAgentDaemon, one broadcast through the control socket per
# round: time until the last session has it, and memory per session.
#   scripts/bench-service.sh [--rt] [SESSIONS] [ROUNDS]
# With "reconnect", one uid's reconnect loop instead (bench_service_reconnect,
# on the private buses of scripts/test-desktop.sh with the test logind):
#   scripts/bench-service.sh reconnect [SECONDS]
# With "steady", a full terminal host at rest (bench_service_steady, as root,
# on the same private buses): SESSIONS governed sessions in the test logind
# with an agent each from its own uid; the service's CPU, logind calls and
# account lookups over SECONDS, memory per session, DUE sessions due at once:
#   scripts/bench-service.sh steady [SESSIONS [SECONDS [DUE]]]
# With "flood", another user's request flood (bench_service_flood, as root):
# root's login and the control command beside 64 connections of nobody's, or
# with "audit" beside 4 members of CONTROL_GROUP reading a 12 MiB trail in
# loops, or with "rest" on an idle service (VELMORA_BENCH_DAEMON=<another
# build's daemon> compares):
#   scripts/bench-service.sh flood [SAMPLES [audit|rest]]
# --rt runs the benchmark and the service it starts at real-time priority
# (root only), which keeps other processes on a busy machine out of the
# figures.
set -euo pipefail
rt=()
if [[ "${1:-}" == --rt ]]; then rt=(chrt -f 10); shift; fi
cd "$(dirname "$0")/.."
source scripts/product-flags.sh

build=${VELMORA_BUILD_DIR:-build-bench}
if [[ "${1:-}" == reconnect ]]; then
    cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON -DVELMORA_TESTS=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target bench_service_reconnect VelmoraAgentDaemon fake_logind >/dev/null
    exec "${rt[@]}" scripts/test-desktop.sh "$build/bin/bench_service_reconnect" "${2:-10}"
fi
if [[ "${1:-}" == flood ]]; then
    cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target bench_service_flood VelmoraAgentDaemon >/dev/null
    exec "${rt[@]}" "$build/bin/bench_service_flood" "${2:-200}" ${3:+"$3"}
fi
if [[ "${1:-}" == steady ]]; then
    cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON -DVELMORA_TESTS=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target bench_service_steady bench_nss_directory VelmoraAgentDaemon \
        fake_logind >/dev/null
    exec "${rt[@]}" scripts/test-desktop.sh "$build/bin/bench_service_steady" "${2:-1000}" "${3:-60}" "${4:-100}"
fi
cmake -S . -B "$build" "${product_cmake_args[@]}" -DVELMORA_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_service_broadcast VelmoraAgentDaemon velmora-agentctl >/dev/null
# One descriptor per session here, one in the service (which raises its own limit).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "${rt[@]}" "$build/bin/bench_service_broadcast" "${1:-1000}" "${2:-20}"
