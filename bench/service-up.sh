# Sourced by the start benchmarks: a private service with the test logind in a
# temporary folder ($work, removed at exit), reached through
# VELMORA_AGENT_CONFIG, and the programs they compare: command[NAME] for the
# agent, the floor program and, with $other set (another build of the agent),
# "other"; names lists them in the order they run. Needs $build (a build tree
# with the test programs) and $other (may be empty).
work=$(mktemp -d "/tmp/velmora-${work_name:-bench}.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 755 "$work/sock"
mkdir -m 700 "$work/state"
printf 'IPC_SOCKET_DIR = %s\nLOG_LEVEL = info\nSTATE_DIR = %s\nSESSION_BACKSTOP = false\n' \
    "$work/sock" "$work/state" >"$work/agent.conf"
export VELMORA_AGENT_CONFIG=$work/agent.conf

"$build/tests/fake_logind" "$work/logind.record" >"$work/logind.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/logind.out" && break; sleep 0.1; done
"$build/bin/VelmoraAgentDaemon" --max-sessions-per-uid=512 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 100); do [[ -e "$work/sock/control.sock" ]] && break; sleep 0.1; done

# shellcheck disable=SC2034 # read by the scripts that source this one
icon=$build/share/velmora-agent/img/velmora/22x22/apps/velmora-agent.png
declare -A command=([agent]="$build/bin/VelmoraAgentUser" [floor]="$build/bin/bench_tray_floor $icon")
names=(agent floor)
if [[ -n "$other" ]]; then
    command[other]=$other
    names=(other agent floor)
fi
