#!/usr/bin/env bash
# Installs what is missing, builds, and runs the agent service with a tray
# agent: on this display, or with no DISPLAY on a private Xvfb with trayer as
# the tray host. Everything runs as the calling user, with a private
# configuration and socket folder under /tmp. Stop it with Ctrl-C (or send
# SIGTERM to this script); the tray agent leaves in order, then the service.
#   scripts/run-agent.sh            (VELMORA_BUILD_DIR=build by default)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${VELMORA_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target VelmoraAgentDaemon VelmoraAgentUser velmora-agentctl velmora_icons
bin=$(cd "$build/bin" && pwd)

run=$(mktemp -d /tmp/velmora-run.XXXXXX)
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

if [[ -z "${DISPLAY:-}" ]]; then
    display=""
    for n in $(seq 90 199); do
        if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=$n; break; fi
    done
    [[ -n "$display" ]] || { echo "run-agent: no free X display number" >&2; exit 1; }
    Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$run/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$display"
    for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent false >"$run/trayer.log" 2>&1 &
    pids+=($!)
    sleep 1
    echo "run-agent: no display given; using a private Xvfb on $DISPLAY with trayer" >&2
fi

"$bin/VelmoraAgentDaemon" 2>"$run/service.log" &
pids+=($!)
for _ in $(seq 1 50); do compgen -G "$run/sock/ipc-*.sock" >/dev/null && break; sleep 0.1; done

"$bin/VelmoraAgentUser" &
agent=$!
pids+=($agent)

cat >&2 <<INFO
run-agent: service pid ${pids[-2]} (log: $run/service.log), tray agent pid $agent (log below)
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
