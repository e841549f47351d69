#!/usr/bin/env bash
# Checks that the tree's own sources are formatted as .clang-format says;
# the vendored code under third_party/ keeps its own form. Prints each file
# that differs and fails if any does: `clang-format -i FILE` mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
find src tools tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
    sort -z | xargs -0 clang-format --dry-run --Werror
