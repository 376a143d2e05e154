#!/usr/bin/env bash
# Runs every benchmark program of a build folder. Those that compare against a peer start it themselves
# (bench_rest, bench_sim_blast and bench_ws_receive run the exchange simulator) and print ratios last.
set -euo pipefail
dir=${1:-build/bench}
for b in $(find "$dir/bench" -type f -executable -name 'bench_*' | sort); do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
