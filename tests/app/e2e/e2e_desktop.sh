# Sourced by the end-to-end scripts: a scratch directory, the processes to end on exit, a failure that
# shows the program's output, and a desktop of its own (Xvfb picks a free display itself, openbox manages it).
# The caller sets $bar to the program's pid before waiting for its windows.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -n "${KYR_SCREENSHOT_DIR:-}" ] && mkdir -p "$KYR_SCREENSHOT_DIR" && import -window root "$KYR_SCREENSHOT_DIR/failure.png"
  echo "--- tradebar output"
  cat "$work/tradebar.log" 2>/dev/null
  exit 1
}

start_desktop() {  # start_desktop WIDTHxHEIGHT: exports DISPLAY once the window manager runs
  Xvfb -displayfd 1 -screen 0 "$1x24" -nolisten tcp >"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=":$(head -1 "$work/display")"
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done
}

wait_window() {  # wait_window REGEX SECONDS → prints the window id; gives up early once the bar has ended
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$bar" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}
