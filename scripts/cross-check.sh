#!/usr/bin/env bash
# Cross-builds the program, its tools and its tests for a Raspberry Pi's
# architecture, runs the tests under qemu-user and builds and lints the .deb.
# Usage: scripts/cross-check.sh arm64|armhf
# Installs the cross compiler, qemu and the ARCH development packages with
# multiarch (which brings the amd64 libraries to the same versions), builds
# into build-ARCH/ and leaves the package in build-deb-ARCH/.
set -euo pipefail
cd "$(dirname "$0")/.."

arch="${1:-}"
case "$arch" in
arm64) triplet=aarch64-linux-gnu processor=aarch64 qemu=qemu-aarch64 ;;
armhf) triplet=arm-linux-gnueabihf processor=arm qemu=qemu-arm ;;
*)
    echo "usage: $0 arm64|armhf" >&2
    exit 2
    ;;
esac

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
started=$(date +%s)
step() { echo "== $* ($(($(date +%s) - started)) s)"; }

step "packages"
bash scripts/setup.sh
packages=(
    "crossbuild-essential-$arch" qemu-user-static binfmt-support
    "qtbase5-dev:$arch" "libqt5serialport5-dev:$arch" "libqcustomplot-dev:$arch"
    "libmosquitto-dev:$arch" "libmicrohttpd-dev:$arch" "libgnutls28-dev:$arch" "zlib1g-dev:$arch"
    "libsqlite3-dev:$arch" "libsystemd-dev:$arch" "pkgconf:$arch"
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        $sudo dpkg --add-architecture "$arch"
        $sudo apt-get update -qq
    fi
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

step "binfmt"
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
    $sudo mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
$sudo update-binfmts --enable "$qemu" || true
[ -e "/proc/sys/fs/binfmt_misc/$qemu" ] || { echo "no binfmt entry for $qemu" >&2; exit 1; }

step "build"
build="build-$arch"
# Qt's CMake files of the foreign architecture are found below / with the
# library architecture; the multiarch directory as the root path finds no Qt.
# moc, uic and rcc are the host's, which is what those files name.
PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig" \
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELSOR_WERROR=ON \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$processor" \
    -DCMAKE_C_COMPILER="$triplet-gcc" -DCMAKE_CXX_COMPILER="$triplet-g++" \
    -DCMAKE_FIND_ROOT_PATH=/ -DCMAKE_LIBRARY_ARCHITECTURE="$triplet" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DPKG_CONFIG_EXECUTABLE=/usr/bin/pkg-config -DVELSOR_TEST_TIMEOUT_SCALE=4 \
    $(command -v ccache >/dev/null && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
cmake --build "$build" -j "$(nproc)"
"$triplet-gcc" -shared -fPIC -O2 -Wall -Wextra -Werror -o "$build/qemu-preload.so" \
    scripts/cross/qemu-preload.c -ldl

step "tests under $qemu"
# Inside a PID namespace of its own a test that signals a wrong pid reaches
# its own processes only, never the machine's. QEMU_SET_ENV hands the preload
# to the emulated programs (and their emulated children) without preloading a
# foreign library into the host's ctest. Emulated, the tests take several
# times as long: their limits, ctest's and QtTest's, are four times as long.
$sudo unshare --pid --fork --mount-proc env \
    QT_QPA_PLATFORM=offscreen QTEST_FUNCTION_TIMEOUT=1200000 \
    QEMU_SET_ENV="LD_PRELOAD=$(pwd)/$build/qemu-preload.so" \
    ctest --test-dir "$build" --output-on-failure -j 2 ${VELSOR_CROSS_CTEST_ARGS:-}

step "package"
deb=$(VELSOR_DEB_ARCH="$arch" DEB_BUILD_PROFILES="nocheck${DEB_BUILD_PROFILES:+ $DEB_BUILD_PROFILES}" \
    bash scripts/package.sh "build-deb-$arch" | tail -n 1)
[ "$(dpkg-deb --field "$deb" Architecture)" = "$arch" ]
lintian --fail-on error "$deb"
step "done: $deb"
