#!/usr/bin/env bash
# Builds the Debian package velsor-bus with debhelper and prints the path of
# the .deb as its last line. The build runs in a copy of the tree under
# build-deb/, with packaging/debian as its debian/ directory, so that the
# sources stay clean; build-deb/build.log holds the build's output.
# The tests are neither built nor run (DEB_BUILD_OPTIONS=nocheck) unless
# DEB_BUILD_OPTIONS is set: CI has run them on the same sources just before.
# DEB_BUILD_PROFILES=pkg.velsor-bus.qt6 builds against Qt 6 instead of Qt 5;
# VELSOR_DEB_ARCH=arm64 (or armhf) cross-builds for that architecture, with
# its development packages installed by scripts/cross-check.sh.
# Usage: scripts/package.sh [output dir]   (default build-deb)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
out="${1:-build-deb}"
src="$out/velsor-bus"
rm -rf "$out"
mkdir -p "$src"
# Everything but the build directories, which may belong to other builds.
shopt -s dotglob
for entry in *; do
    case "$entry" in
    build* | .git) ;;
    *) cp -a "$entry" "$src/" ;;
    esac
done
cp -a packaging/debian "$src/debian"

export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS-nocheck}"
arch="${VELSOR_DEB_ARCH:-$(dpkg --print-architecture)}"
if ! (cd "$src" && dpkg-buildpackage -a "$arch" -b -us -uc -j"$(nproc)") >"$out/build.log" 2>&1; then
    tail -n 80 "$out/build.log" >&2
    echo "package build failed; see $out/build.log" >&2
    exit 1
fi
version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
deb="$out/velsor-bus_${version}_${arch}.deb"
[ -f "$deb" ] || { echo "package build made no $deb" >&2; exit 1; }
echo "$(cd "$out" && pwd)/$(basename "$deb")"
