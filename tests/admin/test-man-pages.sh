#!/usr/bin/env bash
# The man pages against the programs' own usage text, so the two cannot
# drift: every option (and, for velmora-agentctl, every command and exit
# status) that --help names is in the page, and the page names no option the
# program does not take. Also that --help, -h and --version of the service
# print and end with status 0 instead of starting it.
#   test-man-pages.sh  (VELMORA_BUILD_DIR, VELMORA_SOURCE_DIR in the environment)
set -uo pipefail

build=${VELMORA_BUILD_DIR:?}
source_dir=${VELMORA_SOURCE_DIR:?}
man=$source_dir/data/man
work=$(mktemp -d /tmp/velmora-man.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# No service of this machine is reached: a configuration of our own.
printf 'IPC_SOCKET_DIR = %s/run\nSTATE_DIR = %s/state\n' "$work" "$work" >"$work/agent.conf"
export VELMORA_AGENT_CONFIG=$work/agent.conf

# The page as text: groff's own rendering, so \- and font changes are gone
# (no hyphenation, long lines: an option stays one word).
page_text() { groff -man -Tutf8 -P-cbou -rHY=0 -rLL=300n "$1" 2>/dev/null; }
# The parts that describe the program's own options (not its examples, nor
# other programs' options such as journalctl's).
own_parts() { sed -n '/^SYNOPSIS/,/^DESCRIPTION/p; /^COMMANDS/,/^EXIT STATUS/p; /^OPTIONS/,/^EXIT STATUS/p'; }
# Long options (--name) and -h/-v style short ones, one per line, sorted.
options_of() { grep -oE -- '(^|[^[:alnum:]-])--?[a-z][a-z-]*' | sed -E 's/^[^-]+//' |
    grep -vE -- '^-[a-z]{2,}' | grep -E -- '^--[a-z]|^-[a-z]$' | sort -u; }
compare() { # WHAT PROGRAM-LIST PAGE-LIST
    local missing extra
    missing=$(comm -23 <(echo "$2") <(echo "$3") | tr '\n' ' ')
    extra=$(comm -13 <(echo "$2") <(echo "$3") | tr '\n' ' ')
    [[ -z $missing ]] || fail "$1 the usage names but the man page does not: $missing"
    [[ -z $extra ]] || fail "$1 the man page names but the usage does not: $extra"
}
# A program that must answer at once; a service that starts instead is
# stopped by the timeout and fails the check.
answers() { # NAME OUTFILE PROGRAM ARGS...
    local name=$1 out=$2
    shift 2
    timeout 10 "$@" >"$out" 2>"$work/stderr"
    local status=$?
    [[ $status -eq 0 ]] || fail "$name: status $status $(head -c 300 "$work/stderr")"
    [[ -s $out ]] || fail "$name printed nothing"
}

ctl=$build/bin/velmora-agentctl
daemon=$build/bin/VelmoraAgentDaemon

# velmora-agentctl: commands, options, exit statuses.
answers "velmora-agentctl --help" "$work/ctl.help" "$ctl" --help
answers "velmora-agentctl --version" "$work/ctl.version" "$ctl" --version
grep -qxE 'velmora-agentctl [0-9]+\.[0-9]+\.[0-9]+' "$work/ctl.version" ||
    fail "velmora-agentctl --version: $(cat "$work/ctl.version")"
page_text "$man/velmora-agentctl.8" >"$work/ctl.page"
compare "velmora-agentctl options" "$(options_of <"$work/ctl.help")" "$(own_parts <"$work/ctl.page" | options_of)"
help_commands=$(sed -n '/^Commands:/,/^$/p' "$work/ctl.help" | sed -nE 's/^  ([a-z]+)( .*)?$/\1/p' | sort -u)
# The page's COMMANDS section: each entry starts with its command at the left margin + 7.
page_commands=$(sed -n '/^COMMANDS/,/^OPTIONS/p' "$work/ctl.page" | sed -nE 's/^       ([a-z]+)( .*)?$/\1/p' | sort -u)
[[ -n $help_commands ]] || fail "no commands read from velmora-agentctl --help"
compare "velmora-agentctl commands" "$help_commands" "$page_commands"
help_status=$(sed -n '/^Exit status:/,$p' "$work/ctl.help" | grep -oE '(^|[ :,])[0-9]( |$)' | tr -dc '0-9\n' | sort -u)
page_status=$(sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$work/ctl.page" | sed -nE 's/^       ([0-9])( .*)?$/\1/p' | sort -u)
compare "velmora-agentctl exit statuses" "$help_status" "$page_status"

# VelmoraAgentDaemon: its options; --help, -h and --version never start it.
answers "VelmoraAgentDaemon --help" "$work/daemon.help" "$daemon" --help
answers "VelmoraAgentDaemon -h" "$work/daemon.h" "$daemon" -h
cmp -s "$work/daemon.help" "$work/daemon.h" || fail "VelmoraAgentDaemon -h and --help differ"
answers "VelmoraAgentDaemon --version" "$work/daemon.version" "$daemon" --version
grep -qxE 'VelmoraAgentDaemon [0-9]+\.[0-9]+\.[0-9]+' "$work/daemon.version" ||
    fail "VelmoraAgentDaemon --version: $(cat "$work/daemon.version")"
[[ ! -e $work/run ]] || fail "VelmoraAgentDaemon --help/--version created the socket folder"
page_text "$man/VelmoraAgentDaemon.8" >"$work/daemon.page"
compare "VelmoraAgentDaemon options" "$(options_of <"$work/daemon.help")" \
    "$(own_parts <"$work/daemon.page" | options_of)"

# VelmoraAgentUser: its options (the help needs no display of its own).
answers "VelmoraAgentUser --help" "$work/user.help" env QT_QPA_PLATFORM=offscreen "$build/bin/VelmoraAgentUser" --help
page_text "$man/VelmoraAgentUser.1" >"$work/user.page"
compare "VelmoraAgentUser options" "$(options_of <"$work/user.help")" \
    "$(own_parts <"$work/user.page" | options_of)"

echo "ctl options: $(options_of <"$work/ctl.help" | tr "\n" " ")"; echo "ctl commands: $(echo $help_commands)"; echo "statuses: $(echo $help_status)/$(echo $page_status)"; echo "daemon: $(options_of <"$work/daemon.help" | tr "\n" " ")"; echo "user: $(options_of <"$work/user.help" | tr "\n" " ")"
[[ $failures -eq 0 ]] || exit 1
echo "man pages OK"
