#!/usr/bin/env bash
# The bar with an Ed25519 key under Xvfb and openbox, against a simulator of its own that knows the key by
# its public key (demo mode has only the published HMAC pair): the settings file given with --config points
# [ENDPOINTS] at it. On each market the API key and the PEM private key are typed into the login (a key
# pasted into the one-line field: blanks where its line breaks were), Return logs in, a limit order button
# sends one order the simulator accepts under the key's signature (its open orders hold it, asked with a
# signature made here by openssl), and "Cancel Orders" cancels it. Then the same over the WebSocket API
# order route ([SETTINGS] OrderRoute=1): spot logged on with session.logon, futures signed per request.
set -uo pipefail
tradebar=$1
simulator=$2
for tool in Xvfb openbox xdotool xprop xwininfo curl import convert identify openssl base64; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1280x800

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
settings="$work/tradebar.ini"
key=edKey1
openssl genpkey -algorithm ed25519 -out "$work/ed25519.pem" 2>/dev/null || fail "openssl made no Ed25519 key"
openssl pkey -in "$work/ed25519.pem" -pubout -out "$work/ed25519-public.pem" 2>/dev/null || fail "no public key"

"$simulator" --port 0 --tls --ca-out "$work/ca.pem" --tick-ms 200 --weight-limit 0 \
  --ed25519-key "$key=$work/ed25519-public.pem" >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^exchange-sim listening' "$work/sim.out" && break; sleep 0.1; done
read -r _ _ base wsbase < <(grep '^exchange-sim listening' "$work/sim.out") || fail "the simulator did not start"
ca="$work/ca.pem"
# Signed with the private key, the base64 signature percent-encoded.
sign() {
  printf '%s' "$1" >"$work/payload"
  openssl pkeyutl -sign -rawin -inkey "$work/ed25519.pem" -in "$work/payload" | base64 -w0 |
    sed 's/+/%2B/g; s,/,%2F,g; s/=/%3D/g'
}

# The PEM as one line, its line breaks as blanks: what a one-line field keeps of a pasted key.
pem_line=$(tr '\n' ' ' <"$work/ed25519.pem")
body=$(sed -n 2p "$work/ed25519.pem")

# With WS-API-PATH, [SETTINGS] OrderRoute=1: orders go over the WebSocket API session at that path (spot's
# logged in with session.logon), and so does spot's Cancel Orders; futures cancel by REST.
run_market() {  # run_market NAME FUTURES CONTRACTS SYMBOL SIZE ORDER-PATH CANCEL-PATH OPEN-ORDERS-PATH [WS-API-PATH]
  local name=$1 futures=$2 contracts=$3 symbol=$4 size=$5 orderPath=$6 cancelPath=$7 openPath=$8 wsPath=${9:-}
  [ -n "$wsPath" ] && name="$name over the WebSocket API"
  {
    printf '[SETTINGS]\nSymbol=%s\nFutures=%s\nFuturesContracts=%s\n' "$symbol" "$futures" "$contracts"
    [ -n "$wsPath" ] && printf 'OrderRoute=1\n'
    printf '[ENDPOINTS]\nSpotLive=%s\nUSDTLive=%s\nCOINLive=%s\nRootCertFile=%s\n' "$base" "$base" "$base" "$ca"
    printf 'SpotStreamLive=%s\nUSDTStreamLive=%s/fstream\nCOINStreamLive=%s/dstream\n' "$wsbase" "$wsbase" "$wsbase"
    printf 'SpotWSAPILive=%s/ws-api/v3\n' "$wsbase"
    printf '[Order1]\nDescription=Buy 100 under\nOrderType=2\nSide=0\nConfirmation=0\n'
    printf 'LimitPrice=1\nLimitPriceOperator=1\nLimitPriceMargin=100.00\n'
    for n in 2 3 4 5 6 7 8; do printf '[Order%s]\nVisible=0\n' "$n"; done
    printf '[FRMCoinbaseTradeBar]\nSize=%s\n' "$size"
  } >"$settings"
  "$tradebar" --config "$settings" >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
  local login
  login=$(wait_window '^Binance$' 60) || fail "$name: no login dialog"
  focus_window "$login"
  sleep 0.5
  # From the symbol: Tab to the API key, Tab to the secret field, which takes the private key.
  xdotool key --window "$login" Tab
  xdotool type --delay 2 "$key"
  xdotool key --window "$login" Tab
  xdotool type --delay 2 -- "$pem_line"
  xdotool key --window "$login" Return
  window=$(wait_window "^\\\$[0-9.]+ - $symbol\$" 30) || fail "$name: the caption never showed a live price"
  echo "$name: live: $(xdotool getwindowname "$window")"
  requests | grep -qiF "[\"x-mbx-apikey\",\"$key\"]" || fail "$name: no request carried the Ed25519 API key"
  map_bar
  [ ${#things[@]} -ge 6 ] || fail "$name: the bar shows $((${#things[@]} - 1)) things: ${things[*]}"

  local line
  click_on_bar 4
  if [ -n "$wsPath" ]; then
    wait_count "\"method\":\"order.place\",\"target\":\"$wsPath\"" 1 20 || fail "$name: no order.place reached $wsPath"
    line=$(requests | grep "\"method\":\"order.place\",\"target\":\"$wsPath\"" | tail -1)
    case "$line" in *"$symbol"*) ;; *) fail "$name: not an order of $symbol: $line" ;; esac
    if [ "$futures" = 0 ]; then
      requests | grep -q '"method":"session.logon","target":"/ws-api/v3"' || fail "$name: the session was not logged on"
      case "$line" in *signature*) fail "$name: a logged-on session's order carries a signature: $line" ;; esac
    else
      case "$line" in *signature*) ;; *) fail "$name: a futures request without its signature: $line" ;; esac
    fi
  else
    wait_count "\"method\":\"POST\",\"target\":\"$orderPath" 1 20 || fail "$name: no order reached $orderPath"
    line=$(requests | grep "\"method\":\"POST\",\"target\":\"$orderPath" | tail -1)
    case "$line" in *"symbol=$symbol"*) ;; *) fail "$name: not an order of $symbol: $line" ;; esac
    case "$line" in *signature=*%*) ;; *) fail "$name: the signature is not a percent-encoded base64 one: $line" ;; esac
  fi
  local open
  for _ in $(seq 50); do
    open=$(signed_get "$openPath" "symbol=$symbol")
    case "$open" in *'"type":"LIMIT"'*) break ;; esac
    sleep 0.1
  done
  case "$open" in *'"type":"LIMIT"'*) ;; *) fail "$name: the exchange holds no open limit order: $open" ;; esac
  echo "$name: limit order accepted under the Ed25519 signature"

  click_on_bar 5
  if [ -n "$wsPath" ] && [ "$futures" = 0 ]; then
    wait_count '"method":"openOrders.cancelAll","target":"/ws-api/v3"' 1 20 || fail "$name: Cancel Orders sent no openOrders.cancelAll"
  else
    wait_count "\"method\":\"DELETE\",\"target\":\"$cancelPath\\?[^\"]*symbol=$symbol" 1 20 || fail "$name: Cancel Orders sent no cancel"
  fi
  for _ in $(seq 50); do
    [ "$(signed_get "$openPath" "symbol=$symbol")" = "[]" ] && break
    sleep 0.1
  done
  [ "$(signed_get "$openPath" "symbol=$symbol")" = "[]" ] || fail "$name: open orders left after Cancel Orders"
  echo "$name: cancelled"

  kill -TERM "$bar"
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "$name: the bar did not end on SIGTERM"
  # The key never reached the settings file or the program's output.
  grep -qF "$body" "$settings" "$work/tradebar.log" && fail "$name: the private key was written out"
  grep -q "PRIVATE KEY" "$settings" && fail "$name: the settings file holds the private key"
  return 0
}

run_market spot 0 0 BTCUSDT 0.01 /api/v3/order /api/v3/openOrders /api/v3/openOrders
run_market usdt 1 0 BTCUSDT 0.01 /fapi/v1/order /fapi/v1/allOpenOrders /fapi/v1/openOrders
run_market coin 1 1 BTCUSD_PERP 1 /dapi/v1/order /dapi/v1/allOpenOrders /dapi/v1/openOrders
run_market spot 0 0 BTCUSDT 0.01 /api/v3/order /api/v3/openOrders /api/v3/openOrders /ws-api/v3
run_market usdt 1 0 BTCUSDT 0.01 /fapi/v1/order /fapi/v1/allOpenOrders /fapi/v1/openOrders /ws-fapi/v1
run_market coin 1 1 BTCUSD_PERP 1 /dapi/v1/order /dapi/v1/allOpenOrders /dapi/v1/openOrders /ws-dapi/v1
echo "ok"
