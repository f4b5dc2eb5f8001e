#!/usr/bin/env bash
# Makes the Debian package of this checkout and checks it with lintian:
#
#   scripts/package.sh [OUTDIR]      (default OUTDIR: out/ in the checkout)
#
# Builds in its own tree (build-package, or $VELMORA_PACKAGE_BUILD_DIR) for
# the /usr prefix and /etc, with Debian's hardening flags and without the
# tests, whatever the developer's own build trees hold. Prints the package's
# path as its last line. Fails when lintian reports an error; the warnings
# that remain are explained in docs/packaging.md.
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

# lintian prints every tag; --fail-on error makes only errors fatal.
echo "=== lintian $(basename "$deb")" >&2
lintian --fail-on error --tag-display-limit 0 "$deb" >&2 || {
    echo "package.sh: lintian reports errors" >&2
    exit 1
}
echo "$deb"
