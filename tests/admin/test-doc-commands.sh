#!/usr/bin/env bash
# Every velmora-agentctl command that README.md and docs/admin-guide.md show
# in their command blocks, run as written against a service and a tray agent
# set up as the demo sets them up (sockets, state and nologin file in a
# scratch folder, the tool aimed at them through PATH), on the test desktop.
# A command fails the test when it ends with another status than its line
# below expects (0 unless listed): a renamed option, a duration the tool no
# longer reads or a pipeline that breaks shows up here before a reader meets
# it. Lines of other programs (systemctl, journalctl, ansible) and the
# synopsis are not run: they need a real host.
#   test-doc-commands.sh  (VELMORA_BUILD_DIR, VELMORA_SOURCE_DIR, DISPLAY in the environment)
set -uo pipefail

build=${VELMORA_BUILD_DIR:?}
source_dir=${VELMORA_SOURCE_DIR:?}
[[ -n ${DISPLAY:-} ]] || { echo "FAIL: no DISPLAY: run on the test desktop (scripts/test-desktop.sh)" >&2; exit 1; }
bin=$build/bin
work=$(mktemp -d /tmp/velmora-doc-commands.XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Commands whose documented form cannot succeed here, with the status they
# must end with and why.
declare -A expected_status=(
    # The guide's example id: no plan 3 exists in this run.
    ["velmora-agentctl schedule --cancel 3"]=1
    # The guide's groups (a class, a room) are not groups of this machine:
    # refused, nothing sent.
    ["velmora-agentctl sessions --group students --state no-agent"]=1
    ['velmora-agentctl message --group students --level warning "The room closes at 18:00"']=1
    ["velmora-agentctl extend --group exam-room 15m"]=1
)
# Where the documented form would wait for a person: the same command with a
# shorter wait, which nobody here confirms (status 3).
wait_shortened=2

# The demo's configuration (scripts/run-agent.sh).
mkdir -p "$work/sock" "$work/state" "$work/logs" "$work/bin"
chmod 0755 "$work/sock"
cat >"$work/agent.conf" <<CONF
IPC_SOCKET_DIR = $work/sock
STATE_DIR = $work/state
NOLOGIN_FILE = $work/state/nologin
LOG_LEVEL = info
AGENT_LOG_FILE = $work/logs/agent.log
CONF
cat >"$work/bin/velmora-agentctl" <<TOOL
#!/bin/sh
VELMORA_AGENT_CONFIG='$work/agent.conf' exec '$bin/velmora-agentctl' "\$@"
TOOL
chmod 0755 "$work/bin/velmora-agentctl"
export VELMORA_AGENT_CONFIG=$work/agent.conf

"$bin/VelmoraAgentDaemon" 2>"$work/logs/service.log" &
pids+=($!)
# A tray agent, connected once the service lists its session.
start_agent() {
    "$bin/VelmoraAgentUser" 2>>"$work/logs/agent.stderr" &
    agent_pid=$!
    pids+=($agent_pid)
    for _ in $(seq 100); do
        "$work/bin/velmora-agentctl" sessions 2>/dev/null | grep -qE '^[0-9]+ ' && return 0
        sleep 0.1
    done
    cat "$work/logs/service.log" "$work/logs/agent.stderr" >&2
    echo "FAIL: the tray agent did not connect" >&2
    exit 1
}
start_agent

# The command lines of a file's indented blocks: "# " (root's prompt) taken
# off, continued lines joined, only those that call velmora-agentctl, not the
# synopsis.
commands_of() {
    awk '
        /^    / {
            line = substr($0, 5)
            if (pending != "") { line = pending " " line; pending = "" }
            sub(/^# /, "", line)
            if (line ~ /\\$/) { sub(/ *\\$/, "", line); pending = line; next }
            if (line ~ /(^|[|] *)velmora-agentctl( |$)/ && line !~ /COMMAND/) print line
            next
        }
        { pending = "" }' "$1"
}

ran=0
for doc in README.md docs/admin-guide.md; do
    while IFS= read -r line; do
        ran=$((ran + 1))
        want=${expected_status["$line"]:-0}
        run=$line
        if [[ $line =~ --ack\ --wait\ [0-9]+ ]]; then
            run=${line/${BASH_REMATCH[0]}/--ack --wait $wait_shortened}
            want=3
        fi
        echo "--- $run"
        # A command that hangs fails instead of holding the test.
        PATH="$work/bin:$PATH" timeout 60 bash -c "$run" </dev/null >"$work/out" 2>"$work/err"
        status=$?
        # A logoff of everyone ends the demo's session: its tray agent quits
        # (a moment later). The commands after it are shown against a
        # session, so they get a new one, whatever the machine's speed.
        if [[ $run =~ ^velmora-agentctl\ logoff(\ +#.*)?$ ]]; then
            timeout 30 tail --pid="$agent_pid" -f /dev/null || fail "the tray agent did not quit at '$line'"
            start_agent
        fi
        if [[ $status -ne $want ]]; then
            fail "$doc: '$line' ended with $status (expected $want): $(head -c 300 "$work/err")"
        elif grep -q "Try 'velmora-agentctl --help'" "$work/err" && [[ $want -eq 0 ]]; then
            fail "$doc: '$line' is a usage error: $(head -c 300 "$work/err")"
        fi
    done < <(commands_of "$source_dir/$doc")
done
[[ $ran -ge 20 ]] || fail "only $ran commands found in README.md and docs/admin-guide.md"
kill -0 "${pids[0]}" 2>/dev/null || fail "the service ended during the commands: $(tail -n 20 "$work/logs/service.log")"

[[ $failures -eq 0 ]] || exit 1
echo "doc commands OK: $ran commands"
