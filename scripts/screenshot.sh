#!/usr/bin/env bash
# Renews the picture of the monitor fed by the simulated controller
# (docs/demo.png, shown in the README). Builds what is missing first; needs no
# display.
# Usage: scripts/screenshot.sh [file, relative to the repository]
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/demo.png}"
if [ -f build/CMakeCache.txt ]; then
    cmake --build build --target VelsorBusDemo -j "$(nproc)"
else
    bash scripts/build.sh build
fi
mkdir -p "$(dirname "$out")"
# A June day from 11 o'clock, four simulated minutes per second: in half a
# minute the collector warms up, the pump starts and the tank takes the heat.
QT_QPA_PLATFORM=offscreen build/tools/demo/VelsorBusDemo --screenshot "$out" \
    --seconds 30 --speed 240 --rate 3 --start 2025-06-21T11:00
echo "Wrote $out"
