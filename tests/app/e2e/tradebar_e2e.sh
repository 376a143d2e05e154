#!/usr/bin/env bash
# tradebar --demo under Xvfb and openbox: the login is filled in, Return logs in, the caption becomes
# "$" + price + " - " + symbol, a dropped stream marks the price until the stream is back, and closing the
# bar ends the simulator it started. A second start with the magnet edge "top" in the settings file comes
# back docked: the window manager's work area leaves the bar's strip free until the bar ends (on SIGTERM,
# as at a logout, which closes it in order).
# A screenshot of the running bar is kept when KYR_SCREENSHOT_DIR is set.
set -uo pipefail
tradebar=$1
for tool in Xvfb openbox xdotool xprop curl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- tradebar output"; cat "$work/tradebar.log" 2>/dev/null; exit 1; }

# Xvfb picks a free display itself.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.1; done

# A home of its own; no session bus, so the keys are kept for this run only and no keyring is asked.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$XDG_CONFIG_HOME"
settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"

wait_window() {  # wait_window REGEX SECONDS → prints the window id
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    kill -0 "$bar" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

start_and_log_in() {  # sets bar and window
  "$tradebar" --demo >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
  local login
  login=$(wait_window '^Binance$' 60) || fail "no login dialog"
  xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login"
  xdotool key --window "$login" Return
  window=$(wait_window '^\$[0-9.]+ - BTCUSDT$' 30) || fail "the caption never showed a live price"
}

close_bar() {  # as a user would: the window manager's close (Alt+F4 on the focused bar)
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool key alt+F4
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "the bar did not end when closed"
}

workarea() { xprop -root _NET_WORKAREA | sed 's/.*= //'; }
full=$(workarea)

start_and_log_in
echo "live: $(xdotool getwindowname "$window")"
if [ -n "${KYR_SCREENSHOT_DIR:-}" ] && command -v import >/dev/null; then
  mkdir -p "$KYR_SCREENSHOT_DIR" && import -window root "$KYR_SCREENSHOT_DIR/tradebar-demo.png"
fi

# The simulator's address and certificate, as demo mode wrote them.
base=$(sed -n 's/^SpotLive=//p' "$settings")
ca=$(sed -n 's/^RootCertFile=//p' "$settings")
[ -n "$base" ] && [ -f "$ca" ] || fail "demo settings hold no simulator address"
curl -fsS --cacert "$ca" -X POST "$base/sim/fault/drop-streams" >/dev/null || fail "drop-streams refused"
marked=0
for _ in $(seq 100); do
  case "$(xdotool getwindowname "$window" 2>/dev/null)" in *"["*"]") marked=1; break ;; esac
  sleep 0.1
done
[ $marked -eq 1 ] || fail "a dropped stream left the price unmarked"
echo "marked: $(xdotool getwindowname "$window")"
wait_window '^\$[0-9.]+ - BTCUSDT$' 40 >/dev/null || fail "the price did not come back after the reconnection"

# Closing the bar ends the program and the simulator it started.
close_bar
port=${base##*:}
for _ in $(seq 50); do curl -s --max-time 1 --cacert "$ca" "$base/api/v3/ping" >/dev/null || break; sleep 0.1; done
curl -s --max-time 1 -k "https://127.0.0.1:$port/api/v3/ping" >/dev/null && fail "the simulator outlived the bar"

# The magnet edge in the settings file is where the next start puts the bar.
sed -i '/^\[FRMCoinbaseTradeBar\]/a FormMagnet=1\nFormMagnetEdge=1' "$settings"
start_and_log_in
docked=""
for _ in $(seq 100); do
  docked=$(workarea)
  [ "$docked" != "$full" ] && break
  sleep 0.1
done
[ "$docked" != "$full" ] || fail "the bar did not come back docked (work area $docked)"
case "$docked" in "0, "[1-9]*) ;; *) fail "the strip is not at the top: $docked" ;; esac
echo "docked: $full -> $docked"
# A dock window takes no focus from the window manager; a logout's SIGTERM closes it like its Exit item.
run_ca=$(sed -n 's/^RootCertFile=//p' "$settings")
kill -TERM "$bar"
for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
kill -0 "$bar" 2>/dev/null && fail "the docked bar did not end on SIGTERM"
[ -e "$run_ca" ] && fail "SIGTERM did not end the bar in order (the demo's files are still there)"
grep -q '^FormMagnetEdge=1' "$settings" || fail "the edge was not kept at close"
for _ in $(seq 50); do [ "$(workarea)" = "$full" ] && break; sleep 0.1; done
[ "$(workarea)" = "$full" ] || fail "the strip was not given back: $(workarea)"
echo "ok"
