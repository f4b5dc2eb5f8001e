#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test,
# only those missing. Needs root (or sudo) when something is missing.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache
    qtbase5-dev qttools5-dev qttools5-dev-tools qt5-qmake libqt5svg5
    libx11-dev libxss-dev libsystemd-dev
    xvfb xauth x11-utils xdotool trayer xfce4-panel xfconf
    dbus dbus-x11
    fonts-dejavu-core
    python3
    clang clang-format libclang-rt-14-dev
    hyperfine imagemagick openbox valgrind
    dpkg-dev fakeroot file groff-base
    lintian systemd bash-completion ansible-core qttranslations5-l10n
    prometheus-node-exporter prometheus
    xfce4-notifyd
    libwayland-dev wayland-protocols plasma-wayland-protocols qtwayland5 sway wtype
    gnome-shell gnome-shell-extension-appindicator libglib2.0-bin grim xwayland x11-xserver-utils
)
# Extra packages named by the caller (e.g. benchmarks).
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
