#!/usr/bin/env bash
# Soak run of the service: velsor-busd as its own process, fed by the simulated
# controller at the full line rate for a number of minutes, recording, writing
# the debug output, forwarding every packet to a client and sharing the bus with
# four readers; then every count (and every byte each reader got) is checked
# and the service's memory and processor time are reported
# (bench/soak_service.cpp). Its files live in a scratch directory, removed after.
# Usage: scripts/soak-service.sh [minutes]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-30}"
bash scripts/build.sh build -DVELSOR_WERROR=ON
build/bench/velsor-soak-service --busd build/src/velsor-busd --sim build/tools/velsor-sim \
    --minutes "$minutes" --share-clients 4
