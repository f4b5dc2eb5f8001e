#!/usr/bin/env bash
# The package's life cycle as an admin runs it with apt and dpkg: install,
# remove, reinstall, an admin's disable, edit and mask, an unattended upgrade
# to the next release, purge. Checks the units' state (systemctl is-enabled),
# that an edited agent.conf upgrades without a question or .dpkg-dist, and
# that purge leaves nothing behind.
#
# Every apt and dpkg call runs in a throwaway copy of this machine's system:
# a private mount namespace with an overlay over / (its changes land in a
# scratch folder) entered with chroot. The machine's own dpkg database, /etc
# and units never change, and other test runs on the machine see nothing.
# Needs root (mount namespace, overlay). No systemd runs in the copy, so the
# maintainer scripts start nothing; deb-systemd-helper and systemctl work on
# the files, as on an image being built.
#
# Run by ctest (test_package_lifecycle) with VELMORA_SOURCE_DIR. The two
# releases are built by scripts/package.sh: this checkout in
# $VELMORA_PACKAGE_BUILD_DIR (default build-package) and a copy of it whose
# only change is the next patch version in <that folder>-next.
set -euo pipefail

source_dir=${VELMORA_SOURCE_DIR:?}
build=${VELMORA_PACKAGE_BUILD_DIR:-$source_dir/build-package}
[[ $(id -u) -eq 0 ]] || { echo "FAIL: needs root (dpkg in a private mount namespace)" >&2; exit 1; }
work=$(mktemp -d /tmp/velmora-lifecycle.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

package() { # SOURCE BUILD OUTDIR: prints the package's path
    VELMORA_PACKAGE_BUILD_DIR=$2 "$1/scripts/package.sh" "$3" >"$3.log" 2>&1 || {
        cat "$3.log" >&2
        echo "FAIL: scripts/package.sh in $1 failed" >&2
        exit 1
    }
    tail -n 1 "$3.log"
}

deb1=$(package "$source_dir" "$build" "$work/release1")
version1=$(dpkg-deb -f "$deb1" Version)
version2=${version1%.*}.$((${version1##*.} + 1))
# The next release: the same files, the next version in the project line.
next=$build-next
rm -rf "$next/src"
mkdir -p "$next/src"
tar -C "$source_dir" --exclude='./build*' --exclude=./out --exclude=./.git -cf - . | tar -C "$next/src" -xf -
sed -i "s/^project(VelmoraAgent VERSION $version1 /project(VelmoraAgent VERSION $version2 /" "$next/src/CMakeLists.txt"
deb2=$(package "$next/src" "$next/build" "$work/release2")
[[ $(dpkg-deb -f "$deb2" Version) == "$version2" ]] || fail "the next release is not $version2: $deb2"
echo "releases $(basename "$deb1") and $(basename "$deb2")"

# The shipped conffiles are the same in both releases: no setting changed.
dpkg-deb -x "$deb1" "$work/files1"
dpkg-deb -x "$deb2" "$work/files2"
while read -r conffile; do
    cmp -s "$work/files1$conffile" "$work/files2$conffile" ||
        fail "conffile $conffile differs between $version1 and $version2: $(diff "$work/files1$conffile" "$work/files2$conffile" | head -n 5)"
done < <(dpkg-deb --ctrl-tarfile "$deb1" | tar -xOf - ./conffiles)

# The copy of the system.
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
cp "$deb1" "$deb2" "$work/"
deb1=$work/$(basename "$deb1")
deb2=$work/$(basename "$deb2")
cat >"$work/enter.sh" <<'EOF'
set -eu
mount -t overlay overlay -o "lowerdir=/,upperdir=$1,workdir=$2" "$3"
mount --rbind /dev "$3/dev"
mount -t proc proc "$3/proc"
mount -t tmpfs tmpfs "$3/run"
root=$3
shift 3
exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C "$@"
EOF
in_copy() { unshare --mount --propagation private bash "$work/enter.sh" "$work/upper" "$work/overlay-work" "$work/root" "$@"; }
step() { # NAME COMMAND...: runs it in the copy, output in $work/NAME.log
    local name=$1
    shift
    echo "--- $name: $*"
    in_copy "$@" </dev/null >"$work/$name.log" 2>&1 || {
        cat "$work/$name.log" >&2
        fail "$name: $* failed"
        return 1
    }
}
# What is-enabled says of each unit: "system user", e.g. "enabled enabled".
units() {
    in_copy sh -c 'echo "$(systemctl is-enabled velmora-agentd.service 2>/dev/null) $(systemctl --global is-enabled velmora-agent-user.service 2>/dev/null)"' </dev/null
}
expect_units() { # WHEN STATE
    local state
    state=$(units)
    [[ $state == "$2" ]] || fail "$1: velmora-agentd / velmora-agent-user are '$state', expected '$2'"
}
# Every path that names the package, outside this test's own scratch folder.
leftovers() {
    in_copy sh -c 'find /etc /usr /var /lib /opt -xdev \( -name "*velmora*" -o -path /var/lib/dpkg/info/velmora-agent.list \) -print 2>/dev/null | sort' </dev/null
}
before=$(leftovers)

# Install, remove, install again: the units are enabled again.
step install apt-get install -y "$deb1"
expect_units "first installation" "enabled enabled"
step remove apt-get remove -y velmora-agent
[[ -z $(in_copy sh -c 'ls /usr/bin/velmora-agentctl 2>/dev/null') ]] || fail "remove left the programs"
expect_units "removed (not purged)" "masked masked"
step reinstall apt-get install -y "$deb1"
expect_units "installation after a remove" "enabled enabled"
# The old path of the tool, for root's scripts.
in_copy /usr/sbin/velmora-agentctl --version </dev/null | grep -qx "velmora-agentctl $version1" ||
    fail "/usr/sbin/velmora-agentctl --version does not name $version1"

# An admin disables both units and edits agent.conf; the unattended upgrade
# asks nothing, keeps the edit and the admin's choice, and adds no .dpkg-dist.
step admin-disables sh -c 'systemctl disable velmora-agentd.service && systemctl --global disable velmora-agent-user.service &&
    printf "CONTROL_GROUP = helpdesk\n" >>/etc/velmora-agent/agent.conf'
expect_units "disabled by the admin" "disabled disabled"
step upgrade apt-get install -y "$deb2"
[[ $(in_copy dpkg-query -W -f '${Version}' velmora-agent </dev/null) == "$version2" ]] || fail "the upgrade did not install $version2"
expect_units "upgrade after the admin disabled them" "disabled disabled"
grep -i "configuration file" "$work/upgrade.log" && fail "the upgrade asked about a configuration file"
in_copy grep -qx "CONTROL_GROUP = helpdesk" /etc/velmora-agent/agent.conf </dev/null || fail "the upgrade lost the admin's edit"
left=$(in_copy sh -c 'ls /etc/velmora-agent/ /etc/xdg/autostart/ | grep -E "\.dpkg-|\.ucf-" || true' </dev/null)
[[ -z $left ]] || fail "the upgrade left $left"

# An admin's mask survives an upgrade (here a reinstall of the same release).
step admin-masks systemctl mask velmora-agentd.service
step reinstall-masked dpkg -i "$deb2"
expect_units "reinstall after the admin masked the service" "masked disabled"
step admin-unmasks systemctl unmask velmora-agentd.service

# Purge: nothing of the package stays, the state the service kept included.
step service-state sh -c 'mkdir -p /var/lib/velmora-agent /var/log/velmora-agent &&
    echo "[policy]" >/var/lib/velmora-agent/policy.conf && touch /var/log/velmora-agent/agentd.log'
step purge apt-get purge -y velmora-agent
after=$(leftovers)
[[ $after == "$before" ]] || fail "purge left: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"

if [[ $failures -gt 0 ]]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package life cycle OK"
