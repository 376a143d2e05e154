#!/usr/bin/env bash
# Runs clang-tidy over our own sources (src/ and tools/) with the project's .clang-tidy.
# Fails on any warning.
set -euo pipefail
build=${1:-build/release}
[ -f "$build/compile_commands.json" ] || { echo "run-clang-tidy: no compile_commands.json in $build"; exit 1; }
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp')
[ ${#files[@]} -gt 0 ] || { echo "run-clang-tidy: nothing to check"; exit 0; }
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option --warnings-as-errors='*' 2>/dev/null
echo "run-clang-tidy: ${#files[@]} files clean"
