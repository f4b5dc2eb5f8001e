#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent service with a tray
# agent: on this display, or with no DISPLAY on a private Xvfb with trayer as
# the tray host. Everything runs as the calling user, with a private
# configuration and socket folder under /tmp. Stop it with Ctrl-C (or send
# SIGTERM to this script); the tray agent leaves in order, then the service.
#   scripts/run-agent.sh            (VELMORA_BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMORA_BUILD_DIR:-build}
if [[ -z "${VELMORA_RUN_AGENT_BUILT:-}" ]]; then
    scripts/install-deps.sh
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$(nproc)" --target VelmoraAgentDaemon VelmoraAgentUser velmora-agentctl velmora_icons \
        velmora_translations
fi
bin=$(cd "$build/bin" && pwd)

run=${VELMORA_RUN_DIR:-}
if [[ -z "${DISPLAY:-}" ]]; then
    # This script again, inside the test desktop: a private Xvfb with trayer as
    # the tray host (and private buses, so a logoff request reaches no real
    # session). It runs in a session of its own so that Ctrl-C reaches only
    # this script, which then stops the agent before the X server goes.
    echo "run-agent: no display given; starting a private Xvfb with trayer" >&2
    run=$(mktemp -d /tmp/velmora-run.XXXXXX)
    VELMORA_RUN_AGENT_BUILT=1 VELMORA_RUN_DIR=$run setsid scripts/test-desktop.sh "$0" "$@" &
    desktop=$!
    stop() { [[ -f "$run/pid" ]] && kill -TERM "$(cat "$run/pid")" 2>/dev/null; }
    trap stop INT TERM
    status=0
    while kill -0 "$desktop" 2>/dev/null; do
        wait "$desktop" && status=0 || status=$?
    done
    rm -rf "$run"
    exit "$status"
fi

[[ -n "$run" ]] || run=$(mktemp -d /tmp/velmora-run.XXXXXX)
echo $$ >"$run/pid"
mkdir -m 0755 "$run/sock"
cat >"$run/agent.conf" <<CONF
IPC_SOCKET_DIR = $run/sock
LOG_LEVEL = ${VELMORA_LOG_LEVEL:-debug}
CONF
export VELMORA_AGENT_CONFIG="$run/agent.conf"

pids=()
cleanup() {
    trap - EXIT INT TERM
    # Newest first: the tray agent says goodbye before the service goes.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A session of its own: Ctrl-C is for this script, which stops the tray
# agent first, so that its logout still reaches the service.
setsid "$bin/VelmoraAgentDaemon" 2>"$run/service.log" &
pids+=($!)
for _ in $(seq 1 50); do compgen -G "$run/sock/ipc-*.sock" >/dev/null && break; sleep 0.1; done

"$bin/VelmoraAgentUser" &
agent=$!
pids+=($agent)

cat >&2 <<INFO
run-agent: on display $DISPLAY: service pid ${pids[-2]} (log: $run/service.log), tray agent pid $agent (log below)
run-agent: configuration $VELMORA_AGENT_CONFIG
run-agent: stop with Ctrl-C
INFO
if [[ $(id -u) -eq 0 ]]; then
    echo "run-agent: try  VELMORA_AGENT_CONFIG=$VELMORA_AGENT_CONFIG $bin/velmora-agentctl message 'Hello'" >&2
fi

set +e
wait "$agent"
status=$?
set -e
echo "run-agent: the tray agent ended with status $status" >&2
exit "$status"
