#!/usr/bin/env bash
# guide_screenshots.sh TRADEBAR OUTDIR: the pictures of docs/user-guide.md, taken of the real program in
# demo mode on Xvfb with openbox, driven as in tradebar_e2e.sh:
#   tradebar-login.png    the login dialog as demo mode fills it
#   tradebar-live.png     the bar with its order buttons and the live price
#   tradebar-stale.png    the bar after the stream dropped: dimmed price, caption marked
#   tradebar-confirm.png  the confirmation of a limit order whose price follows the last price
#   tradebar-refused.png  the error box of an order the exchange refused
#   tradebar-docked.png   the top of the screen with the bar docked there
# Run after a build: bash tests/app/e2e/guide_screenshots.sh build/release/src/app/tradebar docs/images
set -uo pipefail
tradebar=$1
out=$2
for tool in Xvfb openbox xdotool xprop curl import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# The ImageMagick of the distribution, not a stand-in earlier on the PATH.
import=/usr/bin/import
convert=/usr/bin/convert
mkdir -p "$out"

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1400x600

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$XDG_CONFIG_HOME/tradebar"
settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"
# Six configured buttons, as a user would set them up in the order editor; the last two left unset.
cat >"$settings" <<'EOF'
[FRMCoinbaseTradeBar]
Size=0.01
[Order1]
Description=Buy
OrderType=1
Side=0
Confirmation=1
[Order2]
Description=Sell
OrderType=1
Side=1
Confirmation=0
[Order3]
Description=Buy -50
OrderType=2
Side=0
Confirmation=1
LimitPrice=1
LimitPriceOperator=1
LimitPriceMargin=50.00
[Order4]
Description=Sell +50
OrderType=2
Side=1
Confirmation=1
LimitPrice=1
LimitPriceOperator=0
LimitPriceMargin=50.00
[Order5]
Description=Stop -100
OrderType=3
Side=1
Confirmation=1
StopPrice=1
StopPriceOperator=1
StopPriceMargin=100.00
[Order6]
Description=Stop Lim -100
OrderType=4
Side=1
Confirmation=1
StopPrice=1
StopPriceOperator=1
StopPriceMargin=100.00
LimitPrice=1
LimitPriceOperator=1
LimitPriceMargin=110.00
EOF

shot() {  # shot WINDOW NAME: the window with its frame
  sleep 0.5
  "$import" -frame -window "$1" "$out/$2" || fail "no picture of $2"
  echo "wrote $out/$2"
}
click() {  # click WINDOW X Y: a left click at a point of the window's client area
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

"$tradebar" --demo >"$work/tradebar.log" 2>&1 &
bar=$!
pids+=($bar)
login=$(wait_window '^Binance$' 60) || fail "no login dialog"
xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login"
shot "$login" tradebar-login.png
xdotool key --window "$login" Return
window=$(wait_window '^\$[0-9.]+ - BTCUSDT$' 30) || fail "the caption never showed a live price"
xdotool windowmove --sync "$window" 20 40
shot "$window" tradebar-live.png

base=$(sed -n 's/^SpotLive=//p' "$settings")
ca=$(sed -n 's/^RootCertFile=//p' "$settings")
sim() { curl -fsS --cacert "$ca" -X POST "$@" >/dev/null || fail "the simulator refused $*"; }

# Buy -50 (the third order button): its confirmation shows the limit price 50 below the last price.
# The buttons' places are those of the bar's fixed layout (tradebar-live.png).
click "$window" 590 18
confirm=$(wait_window '^TradeBar - Confirmation$' 10) || fail "no confirmation dialog"
shot "$confirm" tradebar-confirm.png
xdotool windowactivate --sync "$confirm" 2>/dev/null
xdotool key Escape
for _ in $(seq 50); do xdotool search --onlyvisible --name '^TradeBar - Confirmation$' >/dev/null || break; sleep 0.1; done

# Sell (no confirmation) refused by the exchange: its error box.
sim --data '{"code":-2010,"msg":"Account has insufficient balance for requested action."}' \
  "$base/sim/fault/next?status=400"
click "$window" 512 18
# The error box bears the bar's caption: the other visible window of that name.
refused=""
for _ in $(seq 100); do
  refused=$(xdotool search --onlyvisible --name '^\$' 2>/dev/null | grep -vx "$window" | head -1)
  [ -n "$refused" ] && break
  sleep 0.1
done
[ -n "$refused" ] || fail "no error box"
shot "$refused" tradebar-refused.png
xdotool windowactivate --sync "$refused" 2>/dev/null
xdotool key Return
sleep 0.5

# A dropped stream: the price dims and the caption says why until a new price arrives.
sim "$base/sim/fault/drop-streams"
for _ in $(seq 100); do
  case "$(xdotool getwindowname "$window" 2>/dev/null)" in *"["*"]") break ;; esac
  sleep 0.1
done
"$import" -frame -window "$window" "$out/tradebar-stale.png" || fail "no picture of the stale price"
echo "wrote $out/tradebar-stale.png: $(xdotool getwindowname "$window")"
wait_window '^\$[0-9.]+ - BTCUSDT$' 40 >/dev/null || fail "the price did not come back"

# Docked at the top: the next start with "Magnet Form" on and the top edge in the settings file.
xdotool windowactivate --sync "$window" 2>/dev/null
xdotool key alt+F4
for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
sed -i '/^\[FRMCoinbaseTradeBar\]/a FormMagnet=1\nFormMagnetEdge=1' "$settings"
"$tradebar" --demo >"$work/tradebar.log" 2>&1 &
bar=$!
pids+=($bar)
login=$(wait_window '^Binance$' 60) || fail "no login dialog"
xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login"
xdotool key --window "$login" Return
window=$(wait_window '^\$[0-9.]+ - BTCUSDT$' 30) || fail "no live price after the second login"
sleep 1
"$import" -window root -crop 1400x120+0+0 +repage "$out/tradebar-docked.png" || fail "no picture of the dock"
echo "wrote $out/tradebar-docked.png"
kill -TERM "$bar"
for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
# Smaller files for the repository: the same pixels, palette where it loses nothing visible.
for f in "$out"/tradebar-*.png; do "$convert" "$f" -strip "$f"; done
echo "ok"
