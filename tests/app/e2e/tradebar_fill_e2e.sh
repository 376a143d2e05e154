#!/usr/bin/env bash
# tradebar --demo on each of its three markets under Xvfb and openbox, with a session bus and dunst as the
# desktop's notification service: the bar follows the account's user data. In sight, a limit order placed
# from the bar rests, then fills when the price moves through it: the status line changes and the desktop is
# not bothered. Out of sight, a market order placed elsewhere (signed here with the demo key) fills and the
# bar says so once in a desktop notification; a dropped stream and the snapshot taken after it report
# nothing twice, and a resting order placed elsewhere that fills afterwards is reported once.
set -uo pipefail
tradebar=$1
for tool in Xvfb openbox xdotool xprop xwininfo curl openssl import convert identify compare dbus-daemon dunst dunstctl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1280x800

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$XDG_CONFIG_HOME/dunst"
# A session bus of the test's own, and dunst on it keeping every notification in its history.
dbus-daemon --session --fork --print-address=1 --print-pid=1 >"$work/bus" || fail "no session bus"
export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p "$work/bus")
pids+=("$(sed -n 2p "$work/bus")")
printf '[global]\nhistory_length = 100\n' >"$XDG_CONFIG_HOME/dunst/dunstrc"
dunst -config "$XDG_CONFIG_HOME/dunst/dunstrc" >"$work/dunst.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do dunstctl is-paused >/dev/null 2>&1 && break; sleep 0.1; done
dunstctl is-paused >/dev/null 2>&1 || fail "dunst did not start"

settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"

sim() { curl -fsS --cacert "$ca" -X POST "$base$1" >/dev/null; }
# The bodies of the notifications shown since this market's run began, newest first, one a line.
shown() {
  dunstctl history | tr -d '\n' | grep -oE '"body" *: *\{[^}]*"data" *: *"[^"]*"' | sed 's/.*"data" *: *"//; s/"$//'
}
earlier=0
notified() { shown | head -n "$(($(shown | wc -l) - earlier))"; }
wait_notified() {  # wait_notified REGEX N SECONDS
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(notified | grep -cE "$1")" -ge "$2" ] && return 0
    sleep 0.2
  done
  return 1
}

move_price() {  # move_price DELTA: the simulator's price of the symbol moved by DELTA from the shown one
  sim "/sim/price?symbol=$symbol&venue=$venue&price=$(awk -v p="$(price_of_caption)" -v d="$1" 'BEGIN { printf "%.1f", p + d }')" ||
    fail "$name: the price was not moved"
}

run_market() {  # run_market NAME FUTURES CONTRACTS SYMBOL SIZE VENUE ORDER-PATH
  local name=$1 futures=$2 contracts=$3 symbol=$4 size=$5 venue=$6 orderPath=$7
  earlier=$(shown | wc -l)
  rm -rf "$XDG_CONFIG_HOME/tradebar"
  mkdir -p "$(dirname "$settings")"
  {
    printf '[SETTINGS]\nFutures=%s\nFuturesContracts=%s\nNotifications=1\n' "$futures" "$contracts"
    printf '[Order1]\nDescription=Buy 100 under\nOrderType=2\nSide=0\nConfirmation=0\n'
    printf 'LimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=100.00\n'
    for n in 2 3 4 5 6 7 8; do printf '[Order%s]\nVisible=0\n' "$n"; done
    printf '[FRMCoinbaseTradeBar]\nSize=%s\n' "$size"
  } >"$settings"
  "$tradebar" --demo >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
  local login
  login=$(wait_window '^Binance$' 60) || fail "$name: no login dialog"
  read_demo_settings "$name"
  log_in "$login"
  window=$(wait_window "^\\\$[0-9.]+ - $symbol\$" 30) || fail "$name: the caption never showed a live price"
  sleep 1  # the account's snapshot at login

  # In sight: the bar's own resting order, then its fill, change the status line; no notification.
  map_bar
  [ ${#things[@]} -ge 6 ] || fail "$name: the bar shows $((${#things[@]} - 1)) things: ${things[*]}"
  click_on_bar 4
  sleep 2
  xdotool mousemove 0 0 sleep 0.3
  import -window "$window" "$work/open.png" 2>/dev/null || fail "$name: no picture of the bar"
  move_price -200
  sleep 2
  import -window "$window" "$work/filled.png" 2>/dev/null || fail "$name: no picture of the bar"
  [ "$(compare -metric AE "$work/open.png" "$work/filled.png" null: 2>&1 | cut -d' ' -f1)" != 0 ] ||
    fail "$name: the bar looks the same after its order filled"
  [ -z "$(notified)" ] || fail "$name: a notification while the bar was in sight: $(notified)"
  [ -n "${KYR_SCREENSHOT_DIR:-}" ] && mkdir -p "$KYR_SCREENSHOT_DIR" && cp "$work/filled.png" "$KYR_SCREENSHOT_DIR/tradebar-filled-$name.png"
  echo "$name: the bar's own order filled in sight"

  # Out of sight: a market order placed elsewhere fills, and the desktop is told once.
  xdotool windowminimize --sync "$window" 2>/dev/null || xdotool windowunmap --sync "$window"
  signed POST "$orderPath" "symbol=$symbol&side=BUY&type=MARKET&quantity=$size" >/dev/null ||
    fail "$name: the market order was refused"
  wait_notified "BUY MARKET.*filled" 1 15 || fail "$name: no notification of the market order's fill: $(notified)"
  echo "$name: notified: $(notified | head -1)"

  # A dropped stream and the snapshot after it repeat nothing; a resting order placed elsewhere that fills
  # afterwards is reported once.
  signed POST "$orderPath" "symbol=$symbol&side=BUY&type=LIMIT&timeInForce=GTC&quantity=$size&price=$(awk -v p="$(price_of_caption)" 'BEGIN { printf "%.1f", p - 100 }')" >/dev/null ||
    fail "$name: the limit order was refused"
  sim "/sim/fault/drop-streams?venue=$venue" || fail "$name: drop-streams refused"
  sleep 3
  [ "$(notified | grep -c 'filled')" -eq 1 ] || fail "$name: fills reported again after the stream came back: $(notified)"
  move_price -200
  wait_notified "BUY LIMIT.*filled" 1 15 || fail "$name: no notification of the limit order's fill: $(notified)"
  sleep 3
  [ "$(notified | grep -c 'filled')" -eq 2 ] || fail "$name: fills reported more than once: $(notified)"
  echo "$name: the limit order's fill reported once, across a dropped stream"

  kill -TERM "$bar"
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "$name: the bar did not end on SIGTERM"
}

run_market spot 0 0 BTCUSDT 0.01 spot /api/v3/order
run_market usdt 1 0 BTCUSDT 0.01 usdm /fapi/v1/order
run_market coin 1 1 BTCUSD_PERP 1 coinm /dapi/v1/order
echo "ok"
