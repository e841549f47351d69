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
#
# LeakSanitizer's own tracer crashes (signal 11 while it stops the threads)
# at the end of the whole settings test, after every case has passed; each
# half of it runs to a clean leak check. So that it is checked all the same,
# it runs here in two halves of its cases.
ctest --test-dir build-asan --output-on-failure -j 2 -E '^(test_plot|test_settings)$'
settings=build-asan/tests/test_settings/test_settings
mapfile -t cases < <("$settings" -functions | sed -n 's/()$//p')
half=$((${#cases[@]} / 2))
"$settings" "${cases[@]:0:half}"
"$settings" "${cases[@]:half}"
