#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them for a bounded time.
# The argument is the average time per target in seconds: the whole run takes about that times the number
# of targets. With FUZZ_TOTAL_SECONDS set, the whole run takes that long instead, however many targets there
# are (CI's budget: each target's time shrinks as targets are added). Targets that saturate quickly get a
# smaller share and the others get what they leave.
set -euo pipefail
seconds=${1:-60}
if ! command -v clang++ >/dev/null; then
  echo "run-fuzz: clang++ not found, fuzzing skipped"
  exit 0
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
mkdir -p build/fuzz/corpus

# Share of the total time per target (default 3): the URL parser, the settings-file model and the
# handshake answer's checks cover all they can within a minute; the exchange answers' readers are small
# beside the JSON reader they sit on.
declare -A share=([fuzz_url]=1 [fuzz_ini]=1 [fuzz_ws_handshake_answer]=1 [fuzz_exchange_answers]=2)
default_share=3

mapfile -t targets < <(find build/fuzz/fuzz -type f -executable -name 'fuzz_*' | sort)
total_share=0
for f in "${targets[@]}"; do
  total_share=$((total_share + ${share[$(basename "$f")]:-$default_share}))
done
total=${FUZZ_TOTAL_SECONDS:-$((seconds * ${#targets[@]}))}

status=0
for f in "${targets[@]}"; do
  name=$(basename "$f")
  time=$((total * ${share[$name]:-$default_share} / total_share))
  [ "$time" -ge 1 ] || time=1
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/corpus/${name#fuzz_}
  echo "== $name for ${time}s"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$f" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${args[@]}" \
      > "build/fuzz/$name.log" 2>&1; then
    echo "run-fuzz: $name FAILED"; tail -n 60 "build/fuzz/$name.log"; status=1
  else
    grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "build/fuzz/$name.log" | tail -n 1 || true
    grep -E 'stat::number_of_executed_units|stat::average_exec_per_sec' "build/fuzz/$name.log" || true
  fi
done
exit $status
