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

# The demo settings the bar wrote at its login: the simulator's address and certificate, the published keys.
read_demo_settings() {  # read_demo_settings [WHAT]: WHAT prefixes the failure
  base=$(sed -n 's/^SpotLive=//p' "$settings")
  ca=$(sed -n 's/^RootCertFile=//p' "$settings")
  key=$(sed -n 's/^ApiKey=//p' "$settings")
  secret=$(sed -n 's/^ApiSecret=//p' "$settings")
  [ -n "$base" ] && [ -f "$ca" ] && [ -n "$key" ] || fail "${1:+$1: }demo settings hold no simulator address or key"
}
focus_window() { xdotool windowactivate --sync "$1" 2>/dev/null || xdotool windowfocus --sync "$1"; }
log_in() { focus_window "$1" && xdotool key --window "$1" Return; }  # log_in LOGIN: accept what it holds

# The simulator's record of what reached it, and requests of our own to see what the exchange holds.
# The simulator's request log. Read whole first: a reader that stops early (grep -q) must not make the
# writer fail, which pipefail would report as a missing request.
requests() {
  local log
  log=$(curl -fsS --cacert "$ca" "$base/sim/requests") || return 1
  (trap '' PIPE; printf '%s\n' "$log") 2>/dev/null || true
}
sign() { printf '%s' "$1" | openssl dgst -sha256 -hmac "$secret" | sed 's/.* //'; }  # a script may sign otherwise
signed() {  # signed METHOD PATH QUERY
  local query="$3&timestamp=$(date +%s%3N)"
  curl -fsS --cacert "$ca" -X "$1" -H "X-MBX-APIKEY: $key" "$base$2?$query&signature=$(sign "$query")"
}
signed_get() { signed GET "$@"; }  # signed_get PATH QUERY
wait_count() {  # wait_count REGEX N SECONDS: until N recorded requests match
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(requests | grep -cE "$1")" -ge "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

price_of_caption() { xdotool getwindowname "$window" | sed -n 's/^\$\([0-9.]*\) - .*/\1/p'; }
# The things on the bar's middle row, from the left: the left x of each in window coordinates, in things[],
# read with the mouse away so that no button is highlighted. Things are stretches that differ from the
# bar's own colour, with at least three pixels of it between them: the separators. Anything narrower than
# a control (the health mark, the account field's letters) is not counted.
map_bar() {  # map_bar [N]: with N, at least N things (the first is the bar's edge), and only those kept
  xdotool mousemove 0 0 sleep 0.5
  import -window "$window" "$work/bar.png" 2>/dev/null || fail "no picture of the bar"
  local height
  height=$(identify -format %h "$work/bar.png")
  mapfile -t things < <(convert "$work/bar.png" -crop "x1+0+$((height / 2))" txt:- | awk '
    NR == 1 { next }
    { split($1, p, ","); x = p[1] + 0; c = $3 }
    NR == 2 { bg = c; print 0; next }
    c != bg { if (!inside) { inside = 1; start = x }; last = x; next }
    inside && x - last >= 3 { inside = 0; if (last - start >= 12) print start }
    END { if (inside && last - start >= 12) print start }')
  [ -z "${1:-}" ] && return 0
  [ ${#things[@]} -ge "$1" ] || fail "the bar shows $((${#things[@]} - 1)) things, not $(($1 - 1)): ${things[*]}"
  things=("${things[@]:0:$1}")
}
click_on_bar() {  # click_on_bar N [CLICKS]: a click (or several, as fast as a double click) on thing N
  local height
  height=$(xwininfo -id "$window" | sed -n 's/.*Height: //p')
  xdotool mousemove --window "$window" $((things[$1] + 8)) $((height / 2)) sleep 0.3
  xdotool click --repeat "${2:-1}" --delay 90 1
}
