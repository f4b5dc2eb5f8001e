#!/usr/bin/env bash
# Makes the Debian package of this checkout and checks it with lintian:
#
#   scripts/package.sh [OUTDIR]      (default OUTDIR: out/ in the checkout)
#
# Builds in its own tree (build-package, or $VELMORA_PACKAGE_BUILD_DIR) for
# the /usr prefix and /etc, with Debian's hardening flags and without the
# tests, whatever the developer's own build trees hold. Also makes the Cockpit
# page's package (velmora-agent-cockpit, arch all). Prints the packages'
# paths, the agent's as its last line. Fails when lintian reports an error;
# the warnings that remain are explained in docs/packaging.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/out}
build=${VELMORA_PACKAGE_BUILD_DIR:-$root/build-package}

scripts/install-deps.sh --package
mkdir -p "$out"
out=$(cd "$out" && pwd)

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
fi
# Debian's build flags, as a package built by dpkg-buildpackage would get
# them (the benchmarks build with the same: scripts/product-flags.sh).
source scripts/product-flags.sh
cmake -S "$root" -B "$build" "${product_cmake_args[@]}" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc -DCMAKE_INSTALL_LOCALSTATEDIR=/var \
    -DVELMORA_TESTS=OFF -DVELMORA_FUZZ=OFF -DVELMORA_BENCH=OFF -DVELMORA_SANITIZE= "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

# CPack stages under the build tree; only the package goes to OUTDIR.
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >"$build/cpack.log") || {
    cat "$build/cpack.log" >&2
    exit 1
}
deb=$(find "$build/package" -maxdepth 1 -name 'velmora-agent_*.deb' | head -n 1)
[[ -n "$deb" ]] || { echo "package.sh: CPack made no package" >&2; exit 1; }
cp "$deb" "$out/"
deb=$out/$(basename "$deb")

# The Cockpit page (velmora-agent-cockpit): plain HTML, JavaScript and CSS,
# the same on every architecture, made from the tree with dpkg-deb: nothing
# is built or fetched for it.
version=$(dpkg-deb -f "$deb" Version)
stage=$build/cockpit-stage
rm -rf "$stage"
doc=$stage/usr/share/doc/velmora-agent-cockpit
mkdir -p "$stage/DEBIAN" "$stage/usr/share/cockpit" "$doc"
cp -r data/cockpit/velmora-agent "$stage/usr/share/cockpit/"
cp data/packaging/debian/copyright "$doc/"
sed "1s/^velmora-agent /velmora-agent-cockpit /; s/@PROJECT_VERSION@/$version/" data/packaging/debian/changelog.in |
    gzip -9n >"$doc/changelog.gz"
find "$stage" -type d -exec chmod 0755 {} + && find "$stage" -type f -exec chmod 0644 {} +
cat >"$stage/DEBIAN/control" <<EOF
Package: velmora-agent-cockpit
Version: $version
Architecture: all
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: cockpit-bridge (>= 287), velmora-agent (>= $version)
Recommends: cockpit-ws
Section: admin
Priority: optional
Description: Velmora agent's sessions page for Cockpit
 A "Sessions" page in the Cockpit web console: the sessions of the host
 with their state, messages, extensions, logoffs now and planned, the
 schedule and the audit trail. It runs velmora-agentctl with the rights of
 the person logged in to Cockpit (root with administrative access, else
 CONTROL_GROUP or polkit's rules).
EOF
cockpit_deb=$out/velmora-agent-cockpit_${version}_all.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$cockpit_deb" >/dev/null

# lintian prints every tag; --fail-on error makes only errors fatal.
for package in "$cockpit_deb" "$deb"; do
    echo "=== lintian $(basename "$package")" >&2
    lintian --fail-on error --tag-display-limit 0 "$package" >&2 || {
        echo "package.sh: lintian reports errors" >&2
        exit 1
    }
done
# The page's package first: the last line names the agent's.
echo "$cockpit_deb"
echo "$deb"
