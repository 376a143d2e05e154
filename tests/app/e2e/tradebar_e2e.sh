#!/usr/bin/env bash
# tradebar --demo under Xvfb and openbox: the login is filled in, Return logs in, the caption becomes
# "$" + price + " - " + symbol; a limit order button confirmed with Return sends the signed order with the
# price derived from the shown one, a double click on a button without confirmation sends one order, and
# "Cancel Orders" sends the cancel; a dropped stream puts a mark beside the price until the stream is back; "Minimize"
# without a tray iconifies the bar as a window a task bar lists; closing the bar ends the simulator it
# started. A second start with the magnet edge "top" in the settings file comes back docked: the window
# manager's work area leaves the bar's strip free until the bar ends (on SIGTERM, as at a logout, which
# closes it in order); with a tray (trayer) "Minimize" goes to the tray and a double click on the icon
# brings the docked bar back.
# A screenshot of the running bar is kept when KYR_SCREENSHOT_DIR is set.
set -uo pipefail
tradebar=$1
for tool in Xvfb openbox xdotool xprop xwininfo curl import convert identify openssl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1280x800

# A home of its own; no session bus, so the keys are kept for this run only and no keyring is asked.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$XDG_CONFIG_HOME"
settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"

start_and_log_in() {  # sets bar, window, and the demo exchange's address, certificate and keys
  "$tradebar" --demo >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
  local login
  login=$(wait_window '^Binance$' 60) || fail "no login dialog"
  read_demo_settings
  log_in "$login"
  window=$(wait_window '^\$[0-9.]+ - BTCUSDT$' 30) || fail "the caption never showed a live price"
  map_bar 10
}

close_bar() {  # as a user would: the window manager's close (Alt+F4 on the focused bar)
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool key alt+F4
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "the bar did not end when closed"
}

workarea() { xprop -root _NET_WORKAREA | sed 's/.*= //'; }

# The things on the bar's middle row, from the left (1 symbol, 2 last price, 3 size, 4 Order1, 5 Order3,
# 6 Order5, 7 Order7, 8 "Cancel Orders", 9 "..."); the account field's text follows "..." once the
# account's user data has come.
mark_red() {  # whether the health mark beside the price is red (a link down) now
  import -window "$window" "$work/now.png" 2>/dev/null || return 1
  local height
  height=$(identify -format %h "$work/now.png")
  convert "$work/now.png" -crop "$((things[3]))x1+0+$((height / 2))" txt:"$work/now.txt" || return 1
  grep -qi '#D00000' "$work/now.txt"
}
same_number() { awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; exit !(d < 1e-9 && d > -1e-9) }'; }
# The window manager sets the work area a moment after it announces itself.
for _ in $(seq 100); do xprop -root _NET_WORKAREA 2>/dev/null | grep -q '= ' && break; sleep 0.1; done
full=$(workarea)

# Order1 buys 100 below the last price after a confirmation; Order3 buys at the market without one. Every
# second order button is hidden, so that a separator lies between any two buttons (see map_bar).
mkdir -p "$(dirname "$settings")"
cat >"$settings" <<'INI'
[Order1]
Description=Buy 100 under
OrderType=2
Side=0
Confirmation=1
LimitPrice=1
LimitPriceOperator=1
LimitPriceMargin=100.00
[Order2]
Visible=0
[Order3]
Description=Buy now
OrderType=1
Side=0
Confirmation=0
[Order4]
Visible=0
[Order6]
Visible=0
[Order8]
Visible=0
[FRMCoinbaseTradeBar]
Size=0.01
INI

start_and_log_in
echo "live: $(xdotool getwindowname "$window")"
if [ -n "${KYR_SCREENSHOT_DIR:-}" ] && command -v import >/dev/null; then
  mkdir -p "$KYR_SCREENSHOT_DIR" && import -window root "$KYR_SCREENSHOT_DIR/tradebar-demo.png"
fi

# The limit button: the confirmation comes, Return confirms, and the exchange gets the signed order at
# the shown price less the margin (the price may move between the look and the click).
order='"method":"POST","target":"/api/v3/order'
before=$(price_of_caption)
click_on_bar 4
after=$(price_of_caption)
confirmation=$(wait_window '^TradeBar - Confirmation$' 20) || fail "no confirmation for the limit order"
xdotool windowactivate --sync "$confirmation" 2>/dev/null || xdotool windowfocus --sync "$confirmation"
xdotool key Return
wait_count "$order" 1 20 || fail "the confirmed limit order never reached the exchange"
line=$(requests | grep "$order")
sent=$(printf '%s' "$line" | grep -oE '[?&"]price=[0-9.]+' | sed 's/.*=//')
case "$line" in *type=LIMIT*side=BUY*|*side=BUY*type=LIMIT*) ;; *) fail "not a buy limit order: $line" ;; esac
case "$line" in *"signature="*'"X-MBX-APIKEY","'"$key"'"'*) ;; *) fail "the order is not signed: $line" ;; esac
expected=$(awk -v p="$before" 'BEGIN { printf "%.8f", p - 100 }')
same_number "$sent" "$expected" ||
  same_number "$sent" "$(awk -v p="$after" 'BEGIN { printf "%.8f", p - 100 }')" ||
  fail "limit price $sent, shown price $before (then $after) less 100"
signed_get /api/v3/openOrders "symbol=BTCUSDT" | grep -q '"type":"LIMIT"' || fail "the exchange holds no open limit order"
echo "limit order: shown $before, sent $sent"

# A double click on the button without confirmation: one order.
click_on_bar 5 2
wait_count "$order" 2 20 || fail "the market order never reached the exchange"
sleep 2
[ "$(requests | grep -c "$order")" -eq 2 ] || fail "a double click sent $(($(requests | grep -c "$order") - 1)) orders"
echo "double click: one market order"

# "Cancel Orders": the cancel of every open order of the shown symbol.
click_on_bar 8
wait_count '"method":"DELETE","target":"/api/v3/openOrders\?[^"]*symbol=BTCUSDT' 1 20 ||
  { requests | grep -v '"GET"' | cut -c1-160; fail "Cancel Orders sent no cancel"; }
for _ in $(seq 50); do
  [ "$(signed_get /api/v3/openOrders "symbol=BTCUSDT")" = "[]" ] && break
  sleep 0.1
done
[ "$(signed_get /api/v3/openOrders "symbol=BTCUSDT")" = "[]" ] || fail "open orders left after Cancel Orders"
echo "cancel: sent, no open orders left"

curl -fsS --cacert "$ca" -X POST "$base/sim/fault/drop-streams" >/dev/null || fail "drop-streams refused"
# The health mark beside the price turns red; the caption stays "$" + price + " - " + symbol.
marked=0
for _ in $(seq 100); do
  mark_red && { marked=1; break; }
  sleep 0.1
done
[ $marked -eq 1 ] || fail "a dropped stream left the price unmarked"
xdotool getwindowname "$window" | grep -qE '^\$[0-9.]+ - BTCUSDT$' || fail "the caption changed: $(xdotool getwindowname "$window")"
echo "marked beside the price: $(xdotool getwindowname "$window")"
for _ in $(seq 400); do mark_red || break; sleep 0.1; done
! mark_red || fail "the price did not come back after the reconnection"

# "Minimize" with no tray: iconified, as a window a task bar lists (no tool window, no transient), and
# back when activated (what a task bar does).
click_on_bar 9
sleep 0.5
xdotool key Up Up Return
iconic=0
for _ in $(seq 50); do
  xprop -id "$window" WM_STATE 2>/dev/null | grep -q 'Iconic' && { iconic=1; break; }
  sleep 0.1
done
[ $iconic -eq 1 ] || fail "Minimize without a tray did not iconify the bar"
xprop -id "$window" _NET_WM_WINDOW_TYPE | grep -q UTILITY && fail "the iconified bar is still a tool window"
xprop -id "$window" WM_TRANSIENT_FOR | grep -q 'window id' && fail "the iconified bar is transient for another"
xdotool windowactivate "$window" 2>/dev/null
for _ in $(seq 50); do xprop -id "$window" WM_STATE | grep -q 'Normal' && break; sleep 0.1; done
xprop -id "$window" WM_STATE | grep -q 'Normal' || fail "the iconified bar did not come back"
echo "minimise without a tray: iconified and back"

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
# One rectangle per virtual desktop: the docked bar is on all of them, and so is its strip.
echo "$docked" | awk -F', ' '{ for (i = 2; i <= NF; i += 4) if ($i == 0) exit 1 }' ||
  fail "the strip is not kept on every desktop: $docked"
echo "docked: $full -> $docked"

# With a tray, "Minimize" hides the bar behind its tray icon (the strip goes while it is hidden) and a
# double click on the icon brings the docked bar back.
if command -v trayer >/dev/null; then
  trayer --edge bottom --align right --widthtype request --height 24 --SetDockType true \
    --SetPartialStrut false >/dev/null 2>&1 &
  tray=$!
  pids+=($tray)
  panel=""
  for _ in $(seq 100); do
    panel=$(xdotool search --name '^panel$' 2>/dev/null | head -1)
    [ -n "$panel" ] && break
    sleep 0.1
  done
  [ -n "$panel" ] || fail "trayer did not start"
  sleep 0.5
  click_on_bar 9
  sleep 0.5
  xdotool key Up Up Return
  hidden=0
  for _ in $(seq 50); do
    xwininfo -id "$window" | grep -q IsUnMapped && { hidden=1; break; }
    sleep 0.1
  done
  [ $hidden -eq 1 ] || fail "Minimize with a tray did not hide the bar"
  xwininfo -id "$panel" -children | grep -qE '^ +[1-9][0-9]* child' || fail "no icon in the tray"
  eval "$(xdotool getwindowgeometry --shell "$panel")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) sleep 0.3 click --repeat 2 --delay 90 1
  for _ in $(seq 50); do xwininfo -id "$window" | grep -q IsViewable && break; sleep 0.1; done
  xwininfo -id "$window" | grep -q IsViewable || fail "a double click on the tray icon did not bring the bar back"
  for _ in $(seq 50); do [ "$(workarea)" = "$docked" ] && break; sleep 0.1; done
  [ "$(workarea)" = "$docked" ] || fail "the bar came back from the tray undocked: $(workarea)"
  kill "$tray"
  echo "minimise with a tray: hidden, icon, back docked"
else
  echo "minimise with a tray: not tried, trayer is not installed"
fi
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
