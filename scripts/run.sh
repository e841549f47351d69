#!/usr/bin/env bash
# Sets everything up and starts the monitor fed by the simulated controller
# through a pseudo-terminal. Without a display, run it under xvfb-run or with
# QT_QPA_PLATFORM=offscreen.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
exec build/tools/demo/VelsorBusDemo "$@"
