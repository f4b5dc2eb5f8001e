#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test inside a
# private test desktop: the plain build (warnings as errors), the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded
# tests under ThreadSanitizer, each fuzz target for a bounded time, and the
# heavy desktops (GNOME Shell, sway) on the plain build within a fixed budget.
# A skipped test or test case fails its stage unless tests/allowed-skips
# lists it with the reason it cannot run on CI's machine.
#
#   scripts/run-tests.sh                 everything, as CI runs it
#   VELMORA_QUICK=1 scripts/run-tests.sh the plain build only
#   extra arguments go to every ctest run (e.g. -R test_ipc)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/install-deps.sh
# Formatting first: it takes seconds and a miss is cheaper to see before the build.
scripts/check-format.sh
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # Paths relative to the checkout, so another clone of the same tree hits the cache.
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi

configure() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON "${launcher[@]}" "$@" >/dev/null
}

# Tests at once in a ctest stage. Each runs on a private desktop of its own
# (tests/CMakeLists.txt), and most of a test's time is waiting (idle limits,
# the service's 5-second checks, grace periods), not CPU: twice the cores,
# at least 4 even on 2 cores. At most 8: past that the stage is as long as
# its longest test anyway (test_limits_presence), and more at once would
# only add load to the timers the tests wait for.
test_jobs=${VELMORA_TEST_JOBS:-$((jobs * 2 < 4 ? 4 : jobs * 2 > 8 ? 8 : jobs * 2))}

# A stage fails on a failed test and on any skip that tests/allowed-skips
# does not list for it (scripts/check-skips.sh).
suite() { # label, stage (plain, asan, tsan), build dir, ctest args...
    local label=$1 stage=$2 dir=$3; shift 3
    echo "=== $label" >&2
    rm -f "$dir"/test-results/*.txt
    local status=0
    # The heavy desktops have a stage of their own, at the end. The package
    # tests check the .deb's files and maintainer scripts, built from the
    # plain build: the sanitizer stages have nothing to add to them. Nor to
    # the Cockpit page's, a browser's page whose tool runs in a session
    # Cockpit's login makes, without the sanitizers' options.
    local excluded='^heavy_desktop$'
    [[ "$stage" == plain ]] || excluded='^(heavy_desktop|packaging|cockpit)$'
    # The desktop around ctest is only a fallback: every test starts its own.
    scripts/test-desktop.sh ctest --test-dir "$dir" --output-on-failure --output-log "$dir/ctest.log" \
        -j "$test_jobs" -LE "$excluded" "$@" || status=$?
    scripts/check-skips.sh "$stage" "$dir/ctest.log" "$dir/test-results" || status=1
    return $status
}

configure build-tests
cmake --build build-tests -j"$jobs"
suite "tests" plain build-tests "$@"
[[ "${VELMORA_QUICK:-0}" == 1 ]] && exit 0

# Wall time of each stage after the first (docs/reliability.md keeps the figures).
stage_start=$SECONDS
stage_done() {
    echo "=== stage time: $1: $(( (SECONDS - stage_start) / 60 )) min $(( (SECONDS - stage_start) % 60 )) s" >&2
    stage_start=$SECONDS
}

# Sanitizer runs: reports abort the test that triggered them.
# Leak suppressions are LeakSanitizer's (ASan's own suppressions take another format).
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp:${TSAN_OPTIONS:-}"

configure build-asan -DVELMORA_SANITIZE=address,undefined
cmake --build build-asan -j"$jobs"
suite "tests under ASan+UBSan" asan build-asan "$@"
stage_done "ASan+UBSan build and tests"

# ThreadSanitizer: the tests labelled `threaded`, whose code runs on several
# threads: the IPC link, the tray agent's link thread, the service, and the
# fault tests that drive the real programs.
configure build-tsan -DVELMORA_SANITIZE=thread
# Only those tests and what they run (test targets are named like their tests).
mapfile -t tsan_targets < <(ctest --test-dir build-tsan -N -L '^threaded$' | sed -n 's/^ *Test *#[0-9]*: //p')
cmake --build build-tsan -j"$jobs" --target "${tsan_targets[@]}"
suite "threaded tests under TSan" tsan build-tsan -L '^threaded$' "$@"
stage_done "TSan build and tests"

echo "=== fuzzing" >&2
scripts/fuzz.sh
stage_done "fuzzing"
# ---------------------------------------------------------------------------
# Heavy desktops: GNOME Shell and headless sway (ctest label heavy_desktop),
# on the plain build only, never under the sanitizers. Each test has its own
# ctest timeout; the stage as a whole gets a fixed budget so that a desktop
# that hangs cannot stretch the run.
heavy_budget=${VELMORA_HEAVY_BUDGET:-600}
echo "=== heavy desktops (budget ${heavy_budget} s)" >&2
heavy_status=0
timeout --kill-after=30 "$heavy_budget" \
    scripts/test-desktop.sh ctest --test-dir build-tests --output-on-failure \
    --output-log build-tests/ctest-heavy.log -L '^heavy_desktop$' "$@" || heavy_status=$?
scripts/check-skips.sh heavy build-tests/ctest-heavy.log build-tests/test-results || heavy_status=1
[[ $heavy_status -eq 0 ]] || exit "$heavy_status"
stage_done "heavy desktops"
# ---------------------------------------------------------------------------

echo "=== whole run: $(( SECONDS / 60 )) min $(( SECONDS % 60 )) s" >&2
