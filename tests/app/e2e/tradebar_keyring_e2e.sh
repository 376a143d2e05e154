#!/usr/bin/env bash
# The login against gnome-keyring on a private D-Bus session under Xvfb, with its real prompter
# (gcr-prompter): a keyring without a default collection is asked to create one through its prompt (a key
# typed at the login is then stored; a refused prompt is said as such, not as a missing Secret Service);
# SIGTERM ends the program while a prompt waits.
set -uo pipefail
tradebar=$1
for tool in Xvfb openbox xdotool dbus-daemon gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -x /usr/libexec/gcr-prompter ] || { echo "SKIP: gcr-prompter is not installed"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_desktop.sh"

start_desktop 1280x800

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/home/.local/share"
export XDG_CONFIG_HOME="$work/home/.config" NO_AT_BRIDGE=1
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/bus" ] && break; sleep 0.1; done
settings="$work/tradebar.ini"

keyring=""
start_keyring() {  # a fresh daemon on the keyrings kept in $XDG_DATA_HOME (locked, as after a login)
  [ -n "$keyring" ] && kill "$keyring" 2>/dev/null && wait "$keyring" 2>/dev/null
  gnome-keyring-daemon --foreground --components=secrets >/dev/null 2>&1 &
  keyring=$!
  pids+=($keyring)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "gnome-keyring-daemon did not come up"
}
wait_window() {  # wait_window REGEX SECONDS [name|class] → prints the window id
  local deadline=$((SECONDS + $2)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible "--${3:-name}" "$1" 2>/dev/null | head -1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
wait_prompt() { wait_window 'gcr-prompter' 20 class; }  # the keyring's prompt, a window without a name
start_bar() {
  printf '[SETTINGS]\nSymbol=BTCUSDT\n' >"$settings"
  "$tradebar" --config "$settings" >"$work/tradebar.log" 2>&1 &
  bar=$!
  pids+=($bar)
}
type_key_and_cancel() {  # the API key field, then the login's Cancel (which keeps what was typed)
  local login=$1
  xdotool windowactivate --sync "$login" 2>/dev/null || xdotool windowfocus --sync "$login"
  xdotool key Tab
  xdotool type "$2"
  xdotool key Escape
}
ends() {  # ends SECONDS WHAT
  for _ in $(seq $(($1 * 10))); do kill -0 "$bar" 2>/dev/null || return 0; sleep 0.1; done
  fail "the program did not end $2"
}
stored_key() { secret-tool lookup application tradebar exchange binance network live field api-key 2>/dev/null; }

# No default collection, the prompt refused: said as a refusal, not as a missing Secret Service.
start_keyring
start_bar
login=$(wait_window '^Binance$' 30) || fail "no login dialog"
type_key_and_cancel "$login" REFUSED-KEY
prompt=$(wait_prompt) || fail "no prompt to create the default keyring"
xdotool windowactivate --sync "$prompt" 2>/dev/null
xdotool key Escape
ends 10 "after the refused prompt"
grep -q "cannot be remembered (the keyring has no default collection: its prompt to create one was dismissed)" "$work/tradebar.log" || fail "the refusal was not said"
grep -q "No Secret Service" "$work/tradebar.log" && fail "a running service was reported missing"
echo "refused: $(grep -o 'cannot be remembered ([^)]*)' "$work/tradebar.log")"

# No default collection, the prompt answered: the collection is created and the key stored in it.
start_bar
login=$(wait_window '^Binance$' 30) || fail "no login dialog"
type_key_and_cancel "$login" STORED-KEY
prompt=$(wait_prompt) || fail "no prompt to create the default keyring"
xdotool windowactivate --sync "$prompt" 2>/dev/null
xdotool type "secret-pw"
xdotool key Tab
xdotool type "secret-pw"
xdotool key Return
ends 15 "after the keyring was created"
[ "$(stored_key)" = "STORED-KEY" ] || fail "the key was not stored in the new default keyring"
echo "created: the default keyring holds the key"

# A keyring prompt still waiting when SIGTERM comes: the program ends, the prompt with it. (A fresh
# keyring without a default collection, so that storing prompts again.)
rm -rf "$XDG_DATA_HOME/keyrings"
start_keyring
start_bar
login=$(wait_window '^Binance$' 30) || fail "no login dialog"
type_key_and_cancel "$login" LATE-KEY
wait_prompt >/dev/null || fail "no prompt to create the default keyring"
kill -TERM "$bar"
ends 5 "on SIGTERM while a keyring prompt waits"
echo "SIGTERM: ends the program while a keyring prompt waits"
echo "ok"
