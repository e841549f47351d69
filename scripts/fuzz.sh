#!/usr/bin/env bash
# Builds the frame synchronisation fuzzer with clang's libFuzzer (with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus" fuzz/corpus
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc -Itools fuzz/fuzz_framesync.cpp src/bus/*.cpp tools/simulator/packetencoder.cpp \
    $(pkg-config --cflags --libs Qt5Core) -o "$out/fuzz_framesync"
"$out/fuzz_framesync" -max_total_time="$seconds" -print_final_stats=1 \
    "$out/corpus" fuzz/corpus 2>&1 | tail -n 25
