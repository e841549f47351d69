#!/usr/bin/env bash
# The test command for the Qt 6 build (docs/development.md): builds
# everything against Qt 6 into build-qt6/ with warnings as errors and runs the
# test suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build-qt6 -DVELSOR_QT=6 -DVELSOR_WERROR=ON
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build-qt6 --output-on-failure -j 2
