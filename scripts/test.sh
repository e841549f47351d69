#!/usr/bin/env bash
# Sets everything up, builds with warnings as errors and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build -DVELSOR_WERROR=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j 2
