#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer and UndefinedBehaviorSanitizer
# (LeakSanitizer on) and runs the test suite under them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build-asan -DVELSOR_SANITIZE=ON -DVELSOR_WERROR=ON -DCMAKE_BUILD_TYPE=Debug
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/.ci/lsan.supp:print_suppressions=0"
# The plot test draws years of points to compare pictures column by column;
# unoptimised and instrumented that takes far past its time limit, so it runs
# in the optimised builds only. The plot's code runs here all the same, in
# the window, system and history tests.
ctest --test-dir build-asan --output-on-failure -j 2 -E '^test_plot$'
