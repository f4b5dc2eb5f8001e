#!/usr/bin/env bash
# The bash completion of velmora-agentctl, loaded as bash-completion loads it
# on demand: the function is registered for the command, and the words it
# offers at a few points of a command line.
#   test-completion.sh COMPLETION_FILE
set -uo pipefail

file=${1:?completion file}
bc=/usr/share/bash-completion/bash_completion
[[ -r $bc ]] || { echo "SKIP: bash-completion is not installed"; exit 77; }
# shellcheck disable=SC1090
source "$bc"
# shellcheck disable=SC1090
source "$file"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

registered=$(complete -p velmora-agentctl 2>&1) || fail "not registered: $registered"
[[ $registered == "complete -F _velmora_agentctl velmora-agentctl" ]] || fail "registered as: $registered"

# complete LINE: what the function offers for the last word of LINE (a line
# ending in a space completes an empty word).
complete_line() {
    local line=$1
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _velmora_agentctl velmora-agentctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() { # LINE EXPECTED
    local got
    got=$(complete_line "$1")
    [[ $got == "$2" ]] || fail "'$1': expected '$2', got '$got'"
}

expect "velmora-agentctl " "audit disconnect extend logoff message messages policy schedule script sessions"
expect "velmora-agentctl po" "policy"
expect "velmora-agentctl -" "--help --json --version"
expect "velmora-agentctl --json s" "schedule script sessions"
expect "velmora-agentctl --json message --" "--ack --group --keep --level --user --wait"
expect "velmora-agentctl message --level w" "warning"
expect "velmora-agentctl policy --" "--clear --idle --json --lock --max-locked --max-session --show --user"
expect "velmora-agentctl policy --idle " ""
expect "velmora-agentctl logoff --user roo" "root"
expect "velmora-agentctl sessions " "--ending-within --group --state --user"
expect "velmora-agentctl sessions --state i" "idle"
expect "velmora-agentctl message --group roo" "root"
expect "velmora-agentctl logoff --" "--at --group --in --json --message --no-new-logins --user --warn"
expect "velmora-agentctl logoff --in " ""
expect "velmora-agentctl schedule --" "--cancel --json"
expect "velmora-agentctl audit --" "--json --since --user"
expect "velmora-agentctl audit --since " ""

# script completes file names after its options.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/fix-printer.sh"
expect "velmora-agentctl script $dir/fix" "$dir/fix-printer.sh"

[[ $failures -eq 0 ]] || exit 1
echo "completion OK"
