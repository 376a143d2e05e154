#!/usr/bin/env bash
# tradebar --demo on each of its three markets under Xvfb and openbox: spot with BTCUSDT, USDT-margined
# futures with BTCUSDT and coin-margined futures with BTCUSD_PERP. The market is the one the settings file
# names ([SETTINGS] Futures, FuturesContracts, as a user left the login), the login is pre-filled and
# Return logs in; the caption becomes "$" + price + " - " + symbol, a limit order button sends one signed
# order to that market's order path at the shown price less the margin, and "Cancel Orders" cancels it.
# First, SIGTERM ends the program while the login dialog or its error box is open.
set -uo pipefail
tradebar=$1
for tool in Xvfb openbox xdotool xprop xwininfo curl import convert identify openssl; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1280x800

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"


run_market() {  # run_market NAME FUTURES CONTRACTS SYMBOL SIZE ORDER-PATH CANCEL-PATH OPEN-ORDERS-PATH
  local name=$1 futures=$2 contracts=$3 symbol=$4 size=$5 orderPath=$6 cancelPath=$7 openPath=$8
  rm -rf "$XDG_CONFIG_HOME"
  mkdir -p "$(dirname "$settings")"
  {
    printf '[SETTINGS]\nFutures=%s\nFuturesContracts=%s\n' "$futures" "$contracts"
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
  grep -q "^Symbol=$symbol\$" "$settings" || fail "$name: the demo proposes $(grep '^Symbol=' "$settings"), not $symbol"
  log_in "$login"
  window=$(wait_window "^\\\$[0-9.]+ - $symbol\$" 30) || fail "$name: the caption never showed a live price"
  echo "$name: live: $(xdotool getwindowname "$window")"
  map_bar
  [ ${#things[@]} -ge 6 ] || fail "$name: the bar shows $((${#things[@]} - 1)) things: ${things[*]}"

  local before after line sent
  before=$(price_of_caption)
  click_on_bar 4
  after=$(price_of_caption)
  wait_count "\"method\":\"POST\",\"target\":\"$orderPath" 1 20 || fail "$name: no order reached $orderPath"
  line=$(requests | grep "\"method\":\"POST\",\"target\":\"$orderPath")
  case "$line" in *type=LIMIT*side=BUY*|*side=BUY*type=LIMIT*) ;; *) fail "$name: not a buy limit order: $line" ;; esac
  case "$line" in *"symbol=$symbol"*) ;; *) fail "$name: not an order of $symbol: $line" ;; esac
  sent=$(printf '%s' "$line" | grep -oE '[?&"]price=[0-9.]+' | sed 's/.*=//')
  awk -v s="$sent" -v a="$before" -v b="$after" 'BEGIN { d1 = s - (a - 100); d2 = s - (b - 100);
    exit !((d1 < 1 && d1 > -1) || (d2 < 1 && d2 > -1)) }' ||
    fail "$name: limit price $sent, shown price $before (then $after) less 100"
  signed_get "$openPath" "symbol=$symbol" | grep -q '"type":"LIMIT"' || fail "$name: the exchange holds no open limit order"
  echo "$name: limit order sent at $sent"

  click_on_bar 5
  wait_count "\"method\":\"DELETE\",\"target\":\"$cancelPath\\?[^\"]*symbol=$symbol" 1 20 || fail "$name: Cancel Orders sent no cancel"
  for _ in $(seq 50); do
    [ "$(signed_get "$openPath" "symbol=$symbol")" = "[]" ] && break
    sleep 0.1
  done
  [ "$(signed_get "$openPath" "symbol=$symbol")" = "[]" ] || fail "$name: open orders left after Cancel Orders"
  echo "$name: cancelled"

  kill -TERM "$bar"
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "$name: the bar did not end on SIGTERM"
}

ends_on_sigterm() {  # ends_on_sigterm WHAT: SIGTERM ends the bar within five seconds
  kill -TERM "$bar"
  for _ in $(seq 50); do kill -0 "$bar" 2>/dev/null || return 0; sleep 0.1; done
  fail "SIGTERM did not end the program while $1 was open"
}
# SIGTERM while the login dialog is open, then while its error box is (a symbol the exchange does not
# list): the program ends either way.
rm -rf "$XDG_CONFIG_HOME"
"$tradebar" --demo >"$work/tradebar.log" 2>&1 &
bar=$!
pids+=($bar)
wait_window '^Binance$' 60 >/dev/null || fail "no login dialog"
ends_on_sigterm "the login dialog"
echo "SIGTERM: ends the login dialog"
printf '[SETTINGS]\nSymbol=NOSUCHUSDT\n' >"$settings"
"$tradebar" --demo >"$work/tradebar.log" 2>&1 &
bar=$!
pids+=($bar)
login=$(wait_window '^Binance$' 60) || fail "no login dialog"
log_in "$login"
boxes=0
for _ in $(seq 100); do
  boxes=$(xdotool search --onlyvisible --name '^Binance$' 2>/dev/null | wc -l)
  [ "$boxes" -ge 2 ] && break
  sleep 0.2
done
[ "$boxes" -ge 2 ] || fail "no error box for a symbol the exchange does not list"
ends_on_sigterm "the login's error box"
echo "SIGTERM: ends the error box"

run_market spot 0 0 BTCUSDT 0.01 /api/v3/order /api/v3/openOrders /api/v3/openOrders
run_market usdt 1 0 BTCUSDT 0.01 /fapi/v1/order /fapi/v1/allOpenOrders /fapi/v1/openOrders
run_market coin 1 1 BTCUSD_PERP 1 /dapi/v1/order /dapi/v1/allOpenOrders /dapi/v1/openOrders
echo "ok"
