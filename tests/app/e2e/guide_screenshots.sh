#!/usr/bin/env bash
# guide_screenshots.sh TRADEBAR OUTDIR: the pictures of docs/user-guide.md, taken of the real program in
# demo mode on Xvfb with openbox, driven as in tradebar_e2e.sh, once at scale 1 and once with
# QT_SCALE_FACTOR=2 on a screen twice as large (the second set is named …@2x.png):
#   tradebar-floating.png     the bar floating, with demo mode's example buttons and the live price (also @2x)
#   tradebar-confirm.png      the confirmation of a limit order priced from the bid,
#                             opened by the button's shortcut (also @2x)
#   tradebar-docked-top.png   the top of the screen with the bar docked there (also @2x)
#   tradebar-docked-left.png  the left of the screen with the bar docked there as a column (also @2x)
#   tradebar-login.png        the login dialog as demo mode fills it
#   tradebar-symbols.png      the recent symbols' drop-down after a switch typed in the symbol field
#   tradebar-stale.png        the bar after the stream dropped: dimmed price, the mark beside it
#   tradebar-refused.png      the error box of an order the exchange refused
#   tradebar-open-orders.png  the Open Orders list with a resting limit order and a stop-limit one,
#                             placed from the bar's buttons (also @2x)
#   tradebar-health.png       the health mark's tooltip (also @2x)
#   tradebar-filled.png       the bar after the price fell through its resting limit order: the status
#                             line reports the fill beside the account field
# Run after a build: bash tests/app/e2e/guide_screenshots.sh build/release/src/app/tradebar docs/images
# It is not one of the tests (`make test`): it rewrites the guide's pictures.
set -uo pipefail
tradebar=$1
out=$2
scale=${3:-}
if [ -z "$scale" ]; then
  # One desktop for each scale, each pass in a process of its own (its own clean-up).
  bash "${BASH_SOURCE[0]}" "$tradebar" "$out" 1 || exit $?
  exec bash "${BASH_SOURCE[0]}" "$tradebar" "$out" 2
fi
suffix=""
[ "$scale" = 1 ] || suffix="@${scale}x"
for tool in Xvfb openbox xdotool xprop curl import convert; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
# The ImageMagick of the distribution, not a stand-in earlier on the PATH.
import=/usr/bin/import
convert=/usr/bin/convert
mkdir -p "$out"

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

# Wide enough for the whole bar with its account field and a status line after a fill, tall enough for
# it docked left as a column; the picture of the top keeps the width of the bar's controls.
screen_width=$((2200 * scale))
top_width=$((1700 * scale))
screen_height=$((800 * scale))
start_desktop "${screen_width}x${screen_height}"
export QT_SCALE_FACTOR=$scale

export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"
mkdir -p "$XDG_CONFIG_HOME/tradebar"
settings="$XDG_CONFIG_HOME/tradebar/tradebar-demo.ini"
# Only the bar's size: demo mode writes its eight example buttons on the first start, as a new user sees
# them.
cat >"$settings" <<'EOF'
[FRMCoinbaseTradeBar]
Size=0.01
EOF

shot() {  # shot WINDOW NAME: the window with its frame
  sleep 0.5
  "$import" -frame -window "$1" "$out/$2" || fail "no picture of $2"
  echo "wrote $out/$2"
}
click() {  # click WINDOW X Y: a left click at a point of the window's client area
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

start_bar() {  # start_bar: the bar logged in with demo mode's values; sets $bar and $window
  "$tradebar" --demo >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
  login=$(wait_window '^Binance$' 60) || fail "no login dialog"
  xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login"
  if [ "$scale" = 1 ] && [ ! -e "$work/login-taken" ]; then
    shot "$login" tradebar-login.png
    touch "$work/login-taken"
  fi
  xdotool key --window "$login" Return
  window=$(wait_window '^\$[0-9.]+ - BTCUSDT$' 30) || fail "the caption never showed a live price"
}
stop_bar() {  # stop_bar: closed as a user closes it; a docked bar (a dock window) may not take Alt+F4
  xdotool windowactivate --sync "$window" 2>/dev/null
  xdotool key alt+F4
  for _ in $(seq 30); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$bar" 2>/dev/null
  for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$bar" 2>/dev/null && fail "the bar did not end"
}
marked() {  # marked: the mark beside the price shows (its amber or red face)
  "$import" -window "$window" "$work/now.png" 2>/dev/null || return 1
  local colour n
  for colour in '#d00000' '#e09000'; do
    n=$("$convert" "$work/now.png" -fill black +opaque "$colour" -fill white -opaque "$colour" \
      -format '%[fx:int(mean*w*h)]' info: 2>/dev/null)
    [ "${n:-0}" -gt 10 ] && return 0
  done
  return 1
}
set_window_key() {  # set_window_key KEY VALUE: in the bar's own section
  sed -i "/^$1=/d" "$settings"
  sed -i "/^\[FRMCoinbaseTradeBar\]/a $1=$2" "$settings"
}
set_order_key() {  # set_order_key SECTION KEY VALUE: in that section, as the order editor keeps it
  awk -v section="[$1]" -v key="$2" -v value="$3" '
    $0 == section { print; print key "=" value; inside = 1; next }
    /^\[/ { inside = 0 }
    inside && index($0, key "=") == 1 { next }
    { print }' "$settings" >"$settings.new" && mv "$settings.new" "$settings"
}
press() {  # press KEYS: to the bar, which must have the keyboard for its shortcuts
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  sleep 0.3
  xdotool key --clearmodifiers "$1"
}

# The first start writes demo mode's example buttons; shortcuts are then given to three of them, as a
# user adds them in the order editor, and "Sell" goes out without a confirmation.
start_bar
stop_bar
grep -q '^\[Order8\]' "$settings" || fail "demo mode wrote no example buttons"
set_order_key Order2 Hotkey Ctrl+2
set_order_key Order2 Confirmation 0
set_order_key Order3 Hotkey Ctrl+3
set_order_key Order6 Hotkey Ctrl+6
start_bar
xdotool windowmove --sync "$window" $((20 * scale)) $((40 * scale))
shot "$window" "tradebar-floating$suffix.png"

# The recent symbols' drop-down after a switch to ETHUSDT typed in the symbol field; then back to BTCUSDT
# by the drop-down, as the pictures below expect.
if [ "$scale" = 1 ]; then
  click "$window" 60 18
  xdotool key --clearmodifiers ctrl+a
  xdotool type ethusdt
  xdotool key Return
  wait_window '^\$[0-9.]+ - ETHUSDT$' 30 >/dev/null || fail "the bar never switched to ETHUSDT"
  click "$window" 133 18
  sleep 0.8
  eval "$(xdotool getwindowgeometry --shell "$window")"
  "$import" -window root -crop "480x120+$((X - 4))+$((Y - 4))" +repage "$out/tradebar-symbols.png" ||
    fail "no picture of the recent symbols"
  echo "wrote $out/tradebar-symbols.png"
  xdotool key Down Down Return
  wait_window '^\$[0-9.]+ - BTCUSDT$' 30 >/dev/null || fail "the bar never switched back to BTCUSDT"
fi

base=$(sed -n 's/^SpotLive=//p' "$settings")
ca=$(sed -n 's/^RootCertFile=//p' "$settings")
sim() { curl -fsS --cacert "$ca" -X POST "$@" >/dev/null || fail "the simulator refused $*"; }

# "Buy bid-2" by its shortcut: the confirmation shows the limit price two ticks under the bid.
press ctrl+3
confirm=$(wait_window '^TradeBar - Confirmation$' 10) || fail "no confirmation dialog"
shot "$confirm" "tradebar-confirm$suffix.png"
xdotool windowactivate --sync "$confirm" 2>/dev/null
xdotool key Escape
for _ in $(seq 50); do xdotool search --onlyvisible --name '^TradeBar - Confirmation$' >/dev/null || break; sleep 0.1; done

if [ "$scale" = 1 ]; then
  # Sell (no confirmation) refused by the exchange: its error box.
  sim --data '{"code":-2010,"msg":"Account has insufficient balance for requested action."}' \
    "$base/sim/fault/next?status=400"
  press ctrl+2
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
  seen=0
  for _ in $(seq 50); do
    marked && { seen=1; break; }
    sleep 0.2
  done
  [ $seen = 1 ] || fail "a dropped stream left the price unmarked"
  "$import" -frame -window "$window" "$out/tradebar-stale.png" || fail "no picture of the stale price"
  echo "wrote $out/tradebar-stale.png"
  wait_window '^\$[0-9.]+ - BTCUSDT$' 40 >/dev/null || fail "the price did not come back"
fi

# The status line takes the room the bar has and never widens it: a bar as wide as the screen allows.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool windowsize --sync "$window" $((screen_width - 40 * scale)) "$HEIGHT"
sleep 0.5

# The stretches of the bar's middle row that differ from its own colour, from the left, as "start end" in
# window coordinates (1 symbol, 2 last price, 3 size, 4 to 7 the button pairs, 8 "Cancel Orders", 9 "...").
# Narrower ones are the health mark and the letters of the texts after the buttons.
xdotool mousemove 0 0 sleep 0.5
"$import" -window "$window" "$work/bar.png" 2>/dev/null || fail "no picture of the bar"
bar_height=$("$convert" "$work/bar.png" -format %h info:)
"$convert" "$work/bar.png" -crop "x1+0+$((bar_height / 2))" txt:- >"$work/row.txt"
mapfile -t things < <(awk -v min=$((12 * scale)) '
  NR == 1 { next }
  { split($1, p, ","); x = p[1] + 0; c = $3 }
  NR == 2 { bg = c; print "0 0"; next }
  c != bg { if (!inside) { inside = 1; start = x }; last = x; next }
  inside && x - last >= 3 { inside = 0; if (last - start >= min) print start, last }
  END { if (inside && last - start >= min) print start, last }' "$work/row.txt")
[ ${#things[@]} -ge 10 ] || fail "the bar shows $((${#things[@]} - 1)) things: ${things[*]}"

# The health mark lies between the price's box and the size field: its x once it is green, when every
# link is up again (a confirmation opened before would have "Cancel" as its default button).
mark_x() {
  "$import" -window "$window" "$work/now.png" 2>/dev/null || return 1
  "$convert" "$work/now.png" -crop "x1+0+$((bar_height / 2))" txt:- |
    awk -v from="${things[2]#* }" -v to="${things[3]% *}" '
      NR > 1 { split($1, p, ","); x = p[1] + 0 }
      NR > 1 && x > from && x < to && tolower($3) == "#2e9d3a" { n++; sum += x }
      END { if (n) print int(sum / n); else exit 1 }'
}
green() {
  mark=""
  for _ in $(seq 100); do
    mark=$(mark_x) && return 0
    sleep 0.2
  done
  fail "the health mark did not turn green"
}
green

# Orders that rest while the market's random walk goes on: the price is lifted 600 above the one an
# order was priced from before the order is sent.
lift_price() {
  local target
  target=$(awk -v p="$(price_of_caption)" 'BEGIN { printf "%.2f", p + 600 }')
  sim "$base/sim/price?symbol=BTCUSDT&venue=spot&price=$target"
  for _ in $(seq 50); do
    awk -v p="$(price_of_caption)" -v t="$target" 'BEGIN { exit !(p > t - 200) }' && return 0
    sleep 0.2
  done
  fail "the price did not rise to $target"
}
place() {  # place KEYS: the order of the button with that shortcut, confirmed with Return
  press "$1"
  confirm=$(wait_window '^TradeBar - Confirmation$' 10) || fail "no confirmation after $1"
  lift_price
  xdotool windowactivate --sync "$confirm" 2>/dev/null
  xdotool key Return
  for _ in $(seq 50); do xdotool search --onlyvisible --name '^TradeBar - Confirmation$' >/dev/null || break; sleep 0.1; done
  sleep 1
}
# A conditional order ("Stop limit -1%"), then a limit one ("Buy bid-2") far above its trigger.
place ctrl+6
bought_at=$(price_of_caption)
place ctrl+3

# "Open Orders..." is the first item of the "..." menu.
dots=${things[9]% *}
xdotool mousemove --window "$window" $((dots + 6 * scale)) $((bar_height / 2)) sleep 0.3 click 1
sleep 0.5
xdotool key Down Return
orders=$(wait_window '^Open Orders$' 10) || fail "no Open Orders list"
sleep 1
shot "$orders" "tradebar-open-orders$suffix.png"
xdotool windowactivate --sync "$orders" 2>/dev/null
xdotool key Escape
for _ in $(seq 50); do xdotool search --onlyvisible --name '^Open Orders$' >/dev/null || break; sleep 0.1; done

# The mark's tooltip, with the price's box beside it: the tooltip is the program's other visible window
# below the bar.
green
xdotool mousemove --window "$window" "$mark" $((bar_height / 2)) sleep 0.2 mousemove_relative 1 0
eval "$(xdotool getwindowgeometry --shell "$window")"
bar_x=$X bar_y=$Y
tip=""
for _ in $(seq 30); do
  for id in $(xdotool search --onlyvisible --class tradebar 2>/dev/null | grep -vx "$window"); do
    eval "$(xdotool getwindowgeometry --shell "$id")"
    [ "$Y" -gt "$bar_y" ] && [ "$Y" -lt $((bar_y + 2 * bar_height)) ] && { tip=$id; break 2; }
  done
  sleep 0.2
done
[ -n "$tip" ] || fail "no tooltip on the health mark"
sleep 0.5
left=$((bar_x + ${things[2]% *}))
"$import" -window root -crop "$((X + WIDTH + 12 * scale - left))x$((Y + HEIGHT + 12 * scale - bar_y))+$left+$bar_y" \
  +repage "$out/tradebar-health$suffix.png" || fail "no picture of the health tooltip"
echo "wrote $out/tradebar-health$suffix.png"
xdotool mousemove 0 0

if [ "$scale" = 1 ]; then
  # The price falls through the buy's limit: the status line reports the fill, the account field follows.
  sim "$base/sim/price?symbol=BTCUSDT&venue=spot&price=$(awk -v p="$bought_at" 'BEGIN { printf "%.2f", p - 150 }')"
  sleep 1.5
  # From "Cancel Orders" on: the account field and the status line.
  "$import" -window "$window" "$work/filled.png" || fail "no picture of the fill"
  "$convert" "$work/filled.png" -crop "+$((${things[8]% *} - 8))+0" +repage "$out/tradebar-filled.png" ||
    fail "no picture of the fill"
  echo "wrote $out/tradebar-filled.png"
fi

# Docked: the next starts with "Magnet Form" on and an edge in the settings file (1 top, 0 left).
for edge in top left; do
  stop_bar
  set_window_key FormMagnet 1
  set_window_key FormMagnetEdge "$([ "$edge" = top ] && echo 1 || echo 0)"
  start_bar
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$window")"
  # The strip the bar takes and some of the desktop beside it.
  if [ "$edge" = top ]; then
    crop="${top_width}x$((HEIGHT + 80 * scale))+0+0"
  else
    crop="$((WIDTH + 160 * scale))x${screen_height}+0+0"
  fi
  "$import" -window root -crop "$crop" +repage "$out/tradebar-docked-$edge$suffix.png" ||
    fail "no picture of the bar docked $edge"
  echo "wrote $out/tradebar-docked-$edge$suffix.png ($WIDTH×$HEIGHT at $X,$Y)"
done
kill -TERM "$bar"
for _ in $(seq 150); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
# Smaller files for the repository: the same pixels without their metadata.
for f in "$out"/tradebar-*"$suffix".png; do "$convert" "$f" -strip "$f"; done
echo "ok"
