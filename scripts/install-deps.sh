#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those missing. Needs
# root (or sudo) when something is missing.
#
#   scripts/install-deps.sh [--demo | --package] [PACKAGE...]
#
#   (no option)  everything: build, demo, package and tests (run-tests.sh, CI)
#   --demo       what scripts/run-agent.sh needs: the build and its private
#                desktop, nothing of the tests (no other desktops, no
#                sanitizers' compiler, no fleet tools)
#   --package    what scripts/package.sh needs: the build and lintian
# Further arguments name extra packages (e.g. benchmarks).
set -euo pipefail

# The build of the three programs (Qt, X11, Wayland's protocol code, sd_notify).
build=(
    build-essential cmake pkg-config ccache
    qtbase5-dev qttools5-dev qttools5-dev-tools qt5-qmake libqt5svg5
    libx11-dev libxss-dev libsystemd-dev
    libwayland-dev wayland-protocols plasma-wayland-protocols
)
# The demo's private desktop (scripts/test-desktop.sh --wm: Xvfb, trayer,
# openbox, private buses), its notification server, its screenshot, and Qt's
# own translations for the dialogs' buttons.
demo=(
    xvfb xauth x11-utils trayer openbox
    dbus dbus-x11
    fonts-dejavu-core
    xfce4-notifyd imagemagick qttranslations5-l10n
)
# The Debian package and lintian's check of it.
package=(dpkg-dev fakeroot file groff-base lintian)
# Everything the tests use besides: other tray hosts and desktops, input and
# screenshots, the sanitizers' and formatting's compiler, benchmarks, the
# admin's tools (completion, fleet, metrics) and systemd's unit checker,
# polkit's daemon (delegation by action), and Cockpit with a headless browser
# for the web console page (sudo: Cockpit's administrative access).
tests=(
    xdotool xfce4-panel xfconf
    python3
    clang clang-format libclang-rt-14-dev
    hyperfine valgrind
    systemd bash-completion ansible-core
    prometheus-node-exporter prometheus
    qtwayland5 sway wtype
    gnome-shell gnome-shell-extension-appindicator libglib2.0-bin grim xwayland x11-xserver-utils
    polkitd libxml2-utils
    cockpit-ws cockpit-bridge cockpit-system chromium chromium-driver python3-selenium sudo
    xss-lock i3lock
)

case ${1:-} in
--demo) shift; packages=("${build[@]}" "${demo[@]}") ;;
--package) shift; packages=("${build[@]}" "${package[@]}") ;;
*) packages=("${build[@]}" "${demo[@]}" "${package[@]}" "${tests[@]}") ;;
esac
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
echo "Installing: ${missing[*]}" >&2
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
