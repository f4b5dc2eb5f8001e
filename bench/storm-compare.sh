#!/usr/bin/env bash
# Login storms of the tray agent and of the floor program, alternating, on
# one private desktop with the fake logind and the real service up (as
# bench/perf.py sets them up), without the rest of bench/run.sh.
#
#   bench/storm-compare.sh [BUILD_DIR [COUNT [ROUNDS [EXTRA_AGENT]]]]
#
# Each round starts COUNT agents at once (`bench_xwatch storm`), then COUNT
# floor programs (and COUNT copies of EXTRA_AGENT, another build of the agent
# in the same bin folder, as "other"), and prints per storm the icons mapped,
# the wall time until the last icon and the CPU seconds of all copies by then,
# with the load average before it. Targets as for bench/profile-start.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-perf}")
count=${2:-100}
rounds=${3:-2}
other=${4:-}

if [[ -z "${DISPLAY:-}" ]]; then
    exec scripts/test-desktop.sh "$0" "$build" "$count" "$rounds" "$other"
fi

work_name=storm
# shellcheck source=bench/service-up.sh
source bench/service-up.sh # the working folder is the checkout; sets command[] and names

for round in $(seq "$rounds"); do
    for name in "${names[@]}"; do
        load=$(cut -d' ' -f1 /proc/loadavg)
        # The watcher prints its figures once every icon is mapped, then stops
        # the copies when its input closes.
        # shellcheck disable=SC2086 # the command's words
        line=$("$build/bin/bench_xwatch" storm "$count" 120000 ${command[$name]} </dev/null 2>/dev/null |
            grep '^storm ' || true)
        read -r _ mapped _ last cpu <<<"$line"
        printf 'round %d %-6s load %5s: %3d of %d icons mapped, last after %6.2f s, CPU %7.3f s\n' \
            "$round" "$name" "$load" "$mapped" "$count" "$(echo "$last / 1000" | bc -l)" \
            "$(echo "$cpu / 1000" | bc -l)"
        sleep 3
    done
done
