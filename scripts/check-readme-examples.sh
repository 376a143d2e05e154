#!/usr/bin/env bash
# Runs the README's "run one test" commands as they stand (after a release build) and fails when one of
# them fails or runs no test at all: a CTest regular expression or a --gtest_filter that matches nothing
# would otherwise pass without testing anything.
set -euo pipefail
cd "$(dirname "$0")/.."
marker='checked by scripts/check-readme-examples.sh'
mapfile -t commands < <(awk -v marker="$marker" '
  index($0, marker) { armed = 1; next }
  armed && /^```/ { if (inside) exit; inside = 1; next }
  inside && NF { print }
' README.md)
[ ${#commands[@]} -gt 0 ] || { echo "check-readme-examples: no checked block in README.md"; exit 1; }
status=0
for command in "${commands[@]}"; do
  echo "+ $command"
  if ! output=$(bash -c "$command" 2>&1); then
    echo "$output" | tail -20
    echo "check-readme-examples: FAILED: $command"
    status=1
    continue
  fi
  # CTest: "100% tests passed, 0 tests failed out of N" (the presets already fail on no test);
  # GoogleTest 1.12 has no flag against an empty filter, so its "[  PASSED  ] N tests." line is read.
  ran=$(echo "$output" | sed -n -e 's/.*tests failed out of \([0-9][0-9]*\).*/\1/p' \
                                -e 's/^\[  PASSED  \] \([0-9][0-9]*\) tests\{0,1\}\..*/\1/p' | tail -1)
  if [ -z "$ran" ] || [ "$ran" -eq 0 ]; then
    echo "$output" | tail -20
    echo "check-readme-examples: ran no test: $command"
    status=1
  else
    echo "  $ran tests"
  fi
done
exit $status
