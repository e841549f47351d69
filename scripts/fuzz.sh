#!/usr/bin/env bash
# Builds the frame synchronisation fuzzer with clang's libFuzzer (with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it, seeded with
# streams of the simulated controller. Everything lands in build-fuzz/: the
# seeds, the corpus the fuzzer grows, its log and any crashing input.
# Usage: scripts/fuzz.sh [seconds]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/corpus"

qt_core=$(pkg-config --cflags --libs Qt5Core)
bus_sources=(src/core/bus/*.cpp tools/simulator/packetencoder.cpp)
sim_sources=(tools/simulator/controllermodel.cpp tools/simulator/weather.cpp tools/simulator/busstream.cpp)

# The seed writer is an ordinary program; only the fuzzer is instrumented.
# shellcheck disable=SC2086
clang++ -std=c++17 -O1 -fPIC -Isrc/core -Itools fuzz/seed_corpus.cpp "${bus_sources[@]}" \
    "${sim_sources[@]}" $qt_core -o "$out/seed_corpus"
# shellcheck disable=SC2086
clang++ -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -Isrc/core -Itools fuzz/fuzz_framesync.cpp "${bus_sources[@]}" $qt_core -o "$out/fuzz_framesync"

rm -rf "$out/seeds"
"$out/seed_corpus" "$out/seeds" 256

# The first directory takes what the fuzzer finds; the seeds are only read.
status=0
"$out/fuzz_framesync" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="$out/" "$out/corpus" "$out/seeds" >"$out/fuzz.log" 2>&1 || status=$?

# The last progress line carries the executions, coverage (cov: edges,
# ft: features) and corpus size; the final stats the totals and exec/s.
grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1 || true
grep -E '^stat::' "$out/fuzz.log" || true
if [ "$status" -ne 0 ]; then
    echo "fuzz_framesync failed (exit $status); the end of $out/fuzz.log:" >&2
    tail -n 60 "$out/fuzz.log" >&2
    ls "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-* 2>/dev/null >&2 || true
fi
exit "$status"
