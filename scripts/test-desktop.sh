#!/usr/bin/env bash
# Runs a command inside a private test desktop: an Xvfb display that does not
# reset when its last client leaves, a tray host, optionally a window manager,
# a private D-Bus session bus and a private bus standing in for the system bus
# (DBUS_SYSTEM_BUS_ADDRESS), where tests run a fake logind.
#
#   scripts/test-desktop.sh [--host xembed|sni|none|gnome] [--wm|--no-wm] [--env-file FILE]
#                           [--xvfb-arg ARG]... COMMAND [ARGS...]
#
#   --host xembed  Debian's trayer: an XEmbed system tray (the default)
#   --host sni     xfce4-panel with its status tray plugin: a StatusNotifier host
#                  that also owns org.kde.StatusNotifierWatcher on the session
#                  bus (and takes XEmbed icons too); xfconfd holds its settings
#   --host none    no tray host (also VELMORA_NO_TRAY=1)
#   --host gnome   GNOME Shell on the X server (its own window manager, so --wm
#                  is ignored) with Debian's AppIndicator extension enabled: a
#                  StatusNotifier watcher and host (and XEmbed icons); a heavy
#                  desktop (seconds to start), settings in a private home
#   --wm           openbox as window manager (it focuses new windows, as real
#                  desktops do); without it (--no-wm) windows are unmanaged
#   --env-file F   once the desktop is up, write its DISPLAY, bus addresses and
#                  so on to F as NAME=VALUE lines (for tests/support/TestDesktop.h)
# VELMORA_TEST_HOST and VELMORA_TEST_WM=1 set the defaults of --host and --wm.
# Each call gets a free display number and its own buses, so desktops can nest:
# a test running on one can start another.
set -euo pipefail

host=${VELMORA_TEST_HOST:-xembed}
[[ "${VELMORA_NO_TRAY:-0}" == 1 ]] && host=none
wm=${VELMORA_TEST_WM:-0}
env_file=""
xvfb_args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
    --host) host=$2; shift 2 ;;
    --wm) wm=1; shift ;;
    --no-wm) wm=0; shift ;;
    --env-file) env_file=$2; shift 2 ;;
    --xvfb-arg) xvfb_args+=("$2"); shift 2 ;;
    --) shift; break ;;
    -*) echo "test-desktop: unknown option $1" >&2; exit 2 ;;
    *) break ;;
    esac
done
case "$host" in xembed | sni | none | gnome) ;; *) echo "test-desktop: --host xembed|sni|none|gnome" >&2; exit 2 ;; esac
# GNOME Shell manages the windows itself.
[[ "$host" == gnome ]] && wm=0
[[ $# -gt 0 ]] || { echo "usage: test-desktop.sh [--host xembed|sni|none|gnome] [--wm|--no-wm] [--env-file FILE] [--xvfb-arg ARG]... COMMAND..." >&2; exit 2; }

work=$(mktemp -d /tmp/velmora-desktop.XXXXXX)
pids=()
cleanup() {
    # Newest first: the tray host and the window manager leave before the buses and X.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Polls CONDITION (a command) every 0.1 s for at most TENTHS tenths of a second.
wait_for() {
    local tenths=$1
    shift
    for _ in $(seq 1 "$tenths"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    "$@" >/dev/null 2>&1
}

# A free display number, taken atomically: two desktops started in the same
# second must not pick the same one. Each candidate is claimed with a lock
# of ours held for the desktop's life (flock on an open descriptor, so it
# goes with this script however it ends), and Xvfb itself refuses a number
# another X server holds; on either we move on to the next number.
display=""
for n in $(seq 70 199); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    exec {display_lock}>>"/tmp/.velmora-display-$n.lock" || continue
    if ! flock -n "$display_lock"; then exec {display_lock}>&-; continue; fi
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -noreset ${xvfb_args[@]+"${xvfb_args[@]}"} >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    # Up once its socket answers; gone at once when the number was taken.
    for _ in $(seq 1 100); do
        kill -0 "$xvfb_pid" 2>/dev/null || break
        DISPLAY=":$n" xdpyinfo >/dev/null 2>&1 && { display=$n; break; }
        sleep 0.1
    done
    if [[ -n "$display" ]]; then pids+=("$xvfb_pid"); break; fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    exec {display_lock}>&-
done
[[ -n "$display" ]] || { echo "test-desktop: no free X display number, or Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
# The programs under test draw with QPainter only: no GL integration for
# them. Qt's xcb GLX integration would load the machine's Mesa driver for
# every top-level widget, whose one-time allocations (made on some CPUs,
# not on others) LeakSanitizer reports as ours; the desktop is sealed from
# the host's graphics stack as it is from its buses.
export QT_XCB_GL_INTEGRATION=none

export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Both private buses take a session bus's policy and limits but no service
# folders: they carry only what the test starts, never a service installed on
# the machine (a host notification server would answer in place of the test's).
cat >"$work/bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <!-- Required here; each bus is given its own address on the command line. -->
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
XML

# Private session bus.
dbus-daemon --config-file="$work/bus.conf" --address="unix:path=$work/session_bus" --nofork --nopidfile \
    >"$work/session-bus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/session_bus"

# Private stand-in for the system bus: same policy as the session bus, so the
# fake logind may own org.freedesktop.login1 there, but open to every user as
# a system bus is: polkitd, which tests start as root, runs as its own user.
# Its socket sits in a folder of its own that other users may reach.
sed 's|<policy context="default">|&\n    <allow user="*"/>|' "$work/bus.conf" >"$work/system-bus.conf"
chmod 0711 "$work"
mkdir -m 0755 "$work/system"
dbus-daemon --config-file="$work/system-bus.conf" --address="unix:path=$work/system/bus" --nofork --nopidfile \
    >"$work/system-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system/bus"
for _ in $(seq 1 50); do [[ -S "$work/session_bus" && -S "$work/system/bus" ]] && break; sleep 0.1; done

if [[ "$wm" == 1 ]]; then
    openbox --sm-disable >"$work/openbox.log" 2>&1 &
    pids+=($!)
    # openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages the screen.
    wait_for 100 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' \
        || { echo "test-desktop: openbox did not start" >&2; cat "$work/openbox.log" >&2; exit 1; }
fi

sni_ready() {
    dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
        org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
        string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q "boolean true"
}

case "$host" in
xembed)
    trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
        --transparent false >"$work/trayer.log" 2>&1 &
    pids+=($!)
    # Wait until the tray owns the system-tray selection of screen 0.
    wait_for 100 bash -c 'xwininfo -root -tree | grep -qi trayer'
    sleep 0.3
    ;;
sni)
    # The panel's settings live in xfconfd; give it a private configuration
    # (one top panel holding only the status tray) so that the panel neither
    # asks its first-start question nor reads a real user's settings.
    conf="$work/config"
    mkdir -p "$conf/xfce4/xfconf/xfce-perchannel-xml"
    cat >"$conf/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="hide-new-items" type="bool" value="false"/>
      <property name="icon-size" type="int" value="22"/>
    </property>
  </property>
</channel>
XML
    xfconfd=""
    for f in /usr/lib/*/xfce4/xfconf/xfconfd /usr/lib/xfce4/xfconf/xfconfd; do [[ -x "$f" ]] && xfconfd=$f && break; done
    [[ -n "$xfconfd" ]] || { echo "test-desktop: xfconfd not installed (scripts/install-deps.sh)" >&2; exit 1; }
    # Started here rather than by bus activation, so that it reads our folder.
    XDG_CONFIG_HOME="$conf" XDG_CONFIG_DIRS="$conf" "$xfconfd" >"$work/xfconfd.log" 2>&1 &
    pids+=($!)
    wait_for 50 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetNameOwner string:org.xfce.Xfconf
    XDG_CONFIG_HOME="$conf" XDG_CONFIG_DIRS="$conf" XDG_CACHE_HOME="$work/cache" \
        xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
    pids+=($!)
    # Ready when the tray's watcher is on the bus with its own host registered.
    wait_for 150 sni_ready \
        || { echo "test-desktop: xfce4-panel's status tray did not come up" >&2; cat "$work/panel.log" >&2; exit 1; }
    ;;
gnome)
    command -v gnome-shell >/dev/null && [[ -d /usr/share/gnome-shell/extensions/ubuntu-appindicators@ubuntu.com ]] \
        || { echo "test-desktop: gnome-shell or its AppIndicator extension is not installed (scripts/install-deps.sh)" >&2; exit 1; }
    # A home of its own, and the extension enabled in a GSettings key file
    # there: neither root's dconf database nor the machine's are read or written.
    home="$work/gnome-home"
    mkdir -p "$home/.config/glib-2.0/settings"
    printf '%s\n' '[org/gnome/shell]' "enabled-extensions=['ubuntu-appindicators@ubuntu.com']" \
        'welcome-dialog-last-shown-version='"'999'" >"$home/.config/glib-2.0/settings/keyfile"
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
        GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=x11 \
        gnome-shell --x11 >"$work/gnome-shell.log" 2>&1 &
    pids+=($!)
    wait_for 600 sni_ready \
        || { echo "test-desktop: GNOME Shell's AppIndicator watcher did not come up" >&2; tail -30 "$work/gnome-shell.log" >&2; exit 1; }
    # The shell starts in its overview, where no window gets the focus; leave
    # it, and make sure it stays left (the start-up animation may come late).
    overview() {
        gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
            --method org.freedesktop.DBus.Properties."$@" 2>/dev/null
    }
    left=0
    for _ in $(seq 1 40); do
        if overview Get org.gnome.Shell OverviewActive | grep -q false; then
            left=$((left + 1))
            [[ $left -ge 4 ]] && break
        else
            left=0
            overview Set org.gnome.Shell OverviewActive "<false>" >/dev/null || true
        fi
        sleep 0.25
    done
    ;;
esac

export VELMORA_TEST_DESKTOP="$work"
export VELMORA_TEST_HOST="$host"
export VELMORA_TEST_WM="$wm"
if [[ -n "$env_file" ]]; then
    for v in DISPLAY DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS XDG_RUNTIME_DIR VELMORA_TEST_DESKTOP VELMORA_TEST_HOST VELMORA_TEST_WM QT_XCB_GL_INTEGRATION; do
        echo "$v=${!v}"
    done >"$env_file.tmp"
    mv "$env_file.tmp" "$env_file"
fi

set +e
"$@"
status=$?
set -e
exit $status
