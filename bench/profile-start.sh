#!/usr/bin/env bash
# Instruction counts of the tray agent's start beside the floor program's,
# which stay put on a loaded machine where CPU times do not.
#
#   bench/profile-start.sh [BUILD_DIR [OUT_DIR [EXTRA_AGENT]]]
#
# Runs on a private desktop (scripts/test-desktop.sh: Xvfb, trayer, private
# buses) with the fake logind and the real service up, as bench/perf.py does.
# Each program runs under `valgrind --tool=callgrind`, started by
# `bench_xwatch start`; when the watcher sees the tray icon mapped it sends
# SIGTERM, and the wrapper first has callgrind dump the counts so far
# (OUT_DIR/NAME.cg.1, all threads; the rest until the exit goes to
# OUT_DIR/NAME.cg). EXTRA_AGENT, another build of the agent kept in the
# same bin folder (it finds its data relative to itself), is profiled too,
# as "other", for a before/after comparison in one run.
#
# Printed per program: the instructions until the icon is mapped, and those
# of the start proper: the dynamic loader's start plus main() up to the event
# loop (the event loop's own work until the map is the same Qt code in both
# and moves with valgrind's slowness: the link's start pause or the first
# check tick may fall into it). Read the causes with
#   callgrind_annotate --inclusive=yes OUT_DIR/agent.cg.1
# Needs valgrind (scripts/install-deps.sh) and the targets VelmoraAgentUser,
# VelmoraAgentDaemon, fake_logind, velmora_icons, bench_tray_floor and
# bench_xwatch (-DVELMORA_BENCH=ON -DVELMORA_TESTS=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build-perf}")
out=$(realpath -m "${2:-/tmp/velmora-profile-start}")
other=${3:-}

if [[ -z "${DISPLAY:-}" ]]; then
    exec scripts/test-desktop.sh "$0" "$build" "$out" "$other"
fi

mkdir -p "$out"
work_name=profile
# shellcheck source=bench/service-up.sh
source bench/service-up.sh # the working folder is the checkout; sets command[] and names

# The watcher's SIGTERM reaches this wrapper: dump, then stop the program.
cat >"$work/wrap.sh" <<'EOF'
#!/usr/bin/env bash
valgrind --tool=callgrind --callgrind-out-file="$1" "${@:2}" 2>"$1.log" &
pid=$!
trap 'callgrind_control -d icon-mapped "$pid" >/dev/null 2>&1; kill -TERM "$pid"; wait "$pid"' TERM
wait "$pid"
EOF
chmod +x "$work/wrap.sh"

# Inclusive count of the first line matching the pattern, commas dropped.
count() { # file pattern
    grep -m1 -E "$2" "$1" | awk '{ gsub(",", "", $1); print $1 }'
}

for name in "${names[@]}"; do
    rm -f "$out/$name.cg"*
    # shellcheck disable=SC2086 # the command's words
    "$build/bin/bench_xwatch" start 120000 "$work/wrap.sh" "$out/$name.cg" ${command[$name]} >/dev/null
    sleep 1
    callgrind_annotate --inclusive=yes "$out/$name.cg.1" >"$out/$name.annotated" 2>/dev/null
    total=$(count "$out/$name.annotated" "PROGRAM TOTALS")
    loader=$(count "$out/$name.annotated" "rtld.c:_dl_start \[")
    main=$(count "$out/$name.annotated" ":main \[")
    printf '%-6s until the icon is mapped %11d; loader + main() before the event loop %11d\n' \
        "$name" "$total" "$((loader + main))"
done
