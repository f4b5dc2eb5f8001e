#!/usr/bin/env bash
# The fleet playbook of docs/fleet.md, run by ansible-core against this
# machine (-c local) and a real agent service started here with a private
# socket folder and state folder. A session (the IPC test client, as root)
# announces a login, so the message and the policy have someone to reach.
# Checks the JSON the playbook collected and what the session received.
#   test-fleet.sh  (VELMORA_BUILD_DIR, VELMORA_SOURCE_DIR in the environment)
set -uo pipefail

build=${VELMORA_BUILD_DIR:?}
source_dir=${VELMORA_SOURCE_DIR:?}
ctl=$build/bin/velmora-agentctl
daemon=$build/bin/VelmoraAgentDaemon
playbook=$source_dir/docs/fleet/velmora-agent.yml

command -v ansible-playbook >/dev/null || { echo "SKIP: ansible-core is not installed"; exit 77; }
[[ -x $ctl && -x $daemon ]] || { echo "FAIL: build $ctl and $daemon first" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-fleet.XXXXXX)
daemon_pid=
client_pid=
cleanup() {
    exec 3>&- 2>/dev/null
    [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null
    if [[ -n $daemon_pid ]]; then
        kill -TERM "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

mkdir -p "$work/run" "$work/state" "$work/reports" "$work/ansible"
cat >"$work/agent.conf" <<CONF
IPC_SOCKET_DIR = $work/run
IPC_PORT = 43977
STATE_DIR = $work/state
LOG_LEVEL = debug
CONF
export VELMORA_AGENT_CONFIG=$work/agent.conf

"$daemon" 2>"$work/daemon.log" &
daemon_pid=$!
for _ in $(seq 100); do
    [[ -S $work/run/ipc-43977.sock && -S $work/run/control.sock ]] && break
    kill -0 "$daemon_pid" 2>/dev/null || break
    sleep 0.1
done
[[ -S $work/run/control.sock ]] || { cat "$work/daemon.log" >&2; echo "FAIL: the service did not start" >&2; exit 1; }

"$ctl" --json sessions >"$work/probe.out" 2>"$work/probe.err"
status=$?
[[ $status -eq 0 ]] || { cat "$work/probe.err" >&2; echo "FAIL: velmora-agentctl --json sessions: status $status" >&2; exit 1; }
python3 -c 'import json, sys; assert json.load(open(sys.argv[1])) == []' "$work/probe.out" ||
    { echo "FAIL: velmora-agentctl --json sessions before any login: $(cat "$work/probe.out")" >&2; exit 1; }

# One session that announces root's login and stays connected.
mkfifo "$work/client.in"
python3 "$source_dir/tests/support/peer_tool.py" session "$work/run/ipc-43977.sock" "$work/events" <"$work/client.in" &
client_pid=$!
exec 3>"$work/client.in"
echo "login root" >&3
for _ in $(seq 50); do
    "$ctl" sessions 2>/dev/null | grep -q ' root ' && break
    sleep 0.1
done

export ANSIBLE_HOME=$work/ansible ANSIBLE_LOCAL_TEMP=$work/ansible/tmp ANSIBLE_NOCOLOR=1
export ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_RETRY_FILES_ENABLED=false
cat >"$work/vars.json" <<VARS
{"velmora_ctl": "$ctl", "velmora_report_dir": "$work/reports",
 "velmora_environment": {"VELMORA_AGENT_CONFIG": "$work/agent.conf"},
 "velmora_idle": 1800, "velmora_max_session": 28800, "ansible_become": false}
VARS

# The ad-hoc command of docs/fleet.md, each machine's answer kept by the
# tree callback: every machine's sessions as JSON.
ANSIBLE_LOAD_CALLBACK_PLUGINS=1 ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree ANSIBLE_CALLBACK_TREE_DIR=$work/tree \
    ansible all -i localhost, -c local -o -m command -a "$ctl --json sessions" >"$work/adhoc.log" 2>&1 ||
    fail "ad-hoc ansible command: $(cat "$work/adhoc.log")"
python3 - "$work/tree/localhost" <<'PY' || fail "ad-hoc answer: $(cat "$work/adhoc.log")"
import json, sys
sessions = json.loads(json.load(open(sys.argv[1]))["stdout"])
assert [s["user"] for s in sessions if s["agent"]] == ["root"], sessions
PY

# The message as docs/fleet.md passes it, its line taken from the guide: the
# shell's quoting and Ansible's reading of -e must leave the text whole.
message_line=$(grep -m 1 -E "^ +-e .*velmora_message" "$source_dir/docs/fleet.md" | sed 's/ *\\$//')
eval "message_args=($message_line)" || fail "docs/fleet.md: cannot read $message_line"
[[ ${#message_args[@]} -eq 2 && ${message_args[0]} == -e ]] || fail "docs/fleet.md: not one -e VALUE: $message_line"
message="Maintenance at 18:00: please save your work"
ansible-playbook -i localhost, -c local "$playbook" -e "@$work/vars.json" "${message_args[@]}" >"$work/playbook.log" 2>&1 ||
    fail "playbook failed: $(cat "$work/playbook.log")"

report=$work/reports/localhost.json
if [[ -f $report ]]; then
    python3 - "$report" <<'PY' || fail "report: $(cat "$report")"
import json, sys
report = json.load(open(sys.argv[1]))
assert report["host"] == "localhost", report
sessions = report["sessions"]
assert isinstance(sessions, list), sessions
keys = {"id", "uid", "user", "seconds", "logind_session", "agent"}
for s in sessions:
    assert keys <= set(s), f"session lacks {keys - set(s)}: {s}"
mine = [s for s in sessions if s["user"] == "root" and s["agent"] is True]
assert len(mine) == 1 and mine[0]["uid"] == 0, sessions
assert report["message_reached"] == 1, report
assert report["policy_reached"] == 1, report
PY
else
    fail "the playbook kept no report"
fi

# The session itself received the message and the new policy.
for _ in $(seq 50); do
    grep -q '"kind": 5' "$work/events" 2>/dev/null && grep -q 'Maintenance at 18:00' "$work/events" && break
    sleep 0.1
done
python3 - "$work/events" "$message" <<'PY' || fail "session events: $(cat "$work/events")"
import json, sys
frames = [e for e in map(json.loads, open(sys.argv[1])) if e.get("event") == "frame"]
messages = [f["payload"] for f in frames if f["kind"] == 2]
# Each admin message also carries its id in the history.
assert any({k: m[k] for k in ("level", "message") if k in m}
           == {"level": "warning", "message": sys.argv[2]} and m.get("id")
           for m in messages), frames
infos = [f["payload"] for f in frames if f["kind"] == 5]
assert any(i.get("idle") == 1800 and i.get("maxSession") == 28800 for i in infos), frames
PY

[[ $failures -eq 0 ]] || { echo "--- service log" >&2; tail -n 40 "$work/daemon.log" >&2; exit 1; }
echo "fleet playbook OK"
