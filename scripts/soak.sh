#!/usr/bin/env bash
# Soak run: the real main window, offscreen, fed by the simulated controller at
# the full line rate for a number of minutes, with recording, debug output,
# plot and a forwarding client; then every count is checked and memory and
# processor time are reported (bench/soak.cpp). The monitor writes its files
# beside its executable, so a copy runs in a scratch directory, removed after.
# Usage: scripts/soak.sh [minutes]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-30}"
bash scripts/build.sh build -DVELSOR_WERROR=ON
work=$(mktemp -d "${TMPDIR:-/tmp}/velsor-soak.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp build/bench/velsor-soak "$work/"
export QT_QPA_PLATFORM=offscreen
"$work/velsor-soak" --sim "$PWD/build/tools/velsor-sim" --minutes "$minutes"
