#!/usr/bin/env bash
# Runs every benchmark program of a build folder.
set -euo pipefail
dir=${1:-build/bench}
for b in $(find "$dir/bench" -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
