#!/usr/bin/env bash
# Benchmark of the agent service: SESSIONS (default 1000) light sessions on
# the real VelmoraAgentDaemon, one broadcast through the control socket per
# round: time until the last session has it, and memory per session.
#   scripts/bench-service.sh [SESSIONS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMORA_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bench_service_broadcast VelmoraAgentDaemon >/dev/null
# Two descriptors per session here, one in the service (which raises its own limit).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
exec "$build/bin/bench_service_broadcast" "${1:-1000}" "${2:-20}"
