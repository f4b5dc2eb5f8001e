#!/usr/bin/env bash
# Fails when a test run skipped anything that tests/allowed-skips does not
# list for this stage: ctest's "Skipped" / "Not Run" tests (from its log) and
# QtTest's SKIP cases (from the build tree's test-results/<test>.txt logs).
#
#   scripts/check-skips.sh STAGE CTEST_LOG RESULTS_DIR
#
# Prints one line per skip, naming the test, the case and its reason.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: check-skips.sh STAGE CTEST_LOG RESULTS_DIR" >&2; exit 2; }
stage=$1 log=$2 results=$3
allowed_file="$(dirname "$0")/../tests/allowed-skips"

declare -A allowed=()
while read -r entry_stage entry_test entry_case reason; do
    [[ -z $entry_stage || $entry_stage == \#* ]] && continue
    if [[ -z $reason ]]; then
        echo "check-skips: $allowed_file: the entry for $entry_test $entry_case names no reason" >&2
        exit 2
    fi
    [[ $entry_stage == "$stage" || $entry_stage == '*' ]] && allowed["$entry_test $entry_case"]=$reason
done <"$allowed_file"

refused=0
judge() { # test, case, what was printed
    local key="$1 $2"
    if [[ -n ${allowed[$key]+set} ]]; then
        echo "check-skips: $stage: allowed skip: $1: $3 (${allowed[$key]})" >&2
    else
        echo "check-skips: $stage: SKIPPED, which CI does not accept: $1: $3" >&2
        refused=$((refused + 1))
    fi
}

# ctest: "12/40 Test #12: test_fleet ......***Skipped   0.01 sec" (also "***Not Run").
if [[ -f $log ]]; then
    while read -r test status; do
        judge "$test" - "$status"
    done < <(sed -nE 's/^.*Test +#[0-9]+: +([^ ]+) .*\*\*\*(Skipped|Not Run[^0-9]*).*$/\1 \2/p' "$log")
else
    echo "check-skips: $stage: no ctest log at $log" >&2
    refused=$((refused + 1))
fi

# QtTest: "SKIP   : tst_Name::function(data tag) reason".
shopt -s nullglob
for file in "$results"/*.txt; do
    test=$(basename "$file" .txt)
    while IFS= read -r line; do
        what=${line#SKIP   : }
        function=${what%%(*}
        judge "$test" "${function##*::}" "$what"
    done < <(grep -a '^SKIP   : ' "$file" || true)
done

if [[ $refused -gt 0 ]]; then
    echo "check-skips: $stage: $refused skip(s) not in tests/allowed-skips: run them on CI or list them with the reason they cannot run there" >&2
    exit 1
fi
