#!/usr/bin/env bash
# check_install.sh BUILD_DIR: what a user and another project get from an installation, checked on a
# built tree (CI passes build/release after `make test` and `make package`):
#  - `cmake --install` into a temporary prefix lays out programs, libraries, public headers only, the
#    desktop entry, icons, metainfo, man pages and the guide; every program answers --help and --version;
#  - the desktop entry passes desktop-file-validate, the metainfo appstreamcli validate;
#  - a consumer project built with find_package(kyr), and the same source built with pkg-config, read a
#    ticker from the exchange simulator; one file including every installed header compiles;
#  - the installed tradebar's demo mode starts the installed exchange-sim;
#  - the .deb files under BUILD_DIR/packages hold what they should and depend on what the programs link.
set -uo pipefail
build=$(cd "${1:?usage: check_install.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...: one named check, its output shown only when it fails
  local name=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/     /' "$work/out" | tail -40
  fi
}

prefix=$work/prefix
check "cmake --install into a temporary prefix" cmake --install "$build" --prefix "$prefix"

layout() {
  local missing=0 f
  for f in bin/tradebar bin/kyr-ws bin/ticker-tail bin/exchange-sim \
    lib/libkyr_base.a lib/libkyr_json.a lib/libkyr_http.a lib/libkyr_platform.a lib/libkyr_websocket.a \
    lib/libkyr_binance.a lib/cmake/kyr/kyrConfig.cmake lib/cmake/kyr/kyrConfigVersion.cmake \
    lib/cmake/kyr/kyrTargets.cmake lib/pkgconfig/kyr.pc \
    include/kyr/websocket/kyrWebSocket_Client.h include/kyr/websocket/kyrWebSocket.h \
    include/kyr/binance/kyrHTTP_API_Binance.h include/kyr/json/kyrJSON.h include/kyr/http/kyrHTTP_Client.h \
    include/kyr/base/kyrBase_Helpers.h include/kyr/platform/net/kyrNet_Proxy.h \
    share/applications/org.kyr.tradebar.desktop share/metainfo/org.kyr.tradebar.metainfo.xml \
    share/icons/hicolor/scalable/apps/org.kyr.tradebar.svg share/icons/hicolor/48x48/apps/org.kyr.tradebar.png \
    share/icons/hicolor/256x256/apps/org.kyr.tradebar.png \
    share/man/man1/tradebar.1.gz share/man/man1/kyr-ws.1.gz share/man/man1/ticker-tail.1.gz \
    share/man/man1/exchange-sim.1.gz share/doc/tradebar/user-guide.html share/doc/tradebar/user-guide.md; do
    [ -e "$prefix/$f" ] || { echo "missing: $f"; missing=1; }
  done
  # Only the public surface: no test transport, no app or desktop units, and of detail/ only the pieces
  # that public headers include.
  local extra
  extra=$(cd "$prefix/include/kyr" && find . \( -path '*/testing*' -o -path './app*' -o -path './platform/ui*' \
    -o -path './platform/store*' -o -path '*/detail/*' \) -print | sort)
  local expected='./platform/net/detail/kyrNet_ProxyNegotiation.h
./websocket/detail/DeflateStream.h
./websocket/detail/FrameHeader.h
./websocket/detail/FrameReader.h
./websocket/detail/InflateStream.h
./websocket/detail/MessageBuffer.h
./websocket/detail/ZLibError.h'
  [ "$extra" = "$expected" ] || { echo "unexpected headers:"; echo "$extra"; missing=1; }
  # Every image the guide shows is installed beside it.
  local image
  for image in $(grep -o 'images/[A-Za-z0-9_-]*\.png' "$prefix/share/doc/tradebar/user-guide.html" | sort -u); do
    [ -f "$prefix/share/doc/tradebar/$image" ] || { echo "the guide shows a missing $image"; missing=1; }
  done
  return $missing
}
check "installed layout" layout

options() {
  local program out
  for program in tradebar kyr-ws ticker-tail exchange-sim; do
    out=$("$prefix/bin/$program" --help) || { echo "$program --help: exit $?"; return 1; }
    grep -q -- '--version' <<<"$out" || { echo "$program --help does not name --version"; return 1; }
    out=$("$prefix/bin/$program" --version) || { echo "$program --version: exit $?"; return 1; }
    [ "$out" = "$program $version" ] || { echo "$program --version said: $out"; return 1; }
  done
}
check "--help and --version of every program (exit 0, version $version)" options
check "desktop-file-validate" desktop-file-validate "$prefix/share/applications/org.kyr.tradebar.desktop"
check "appstreamcli validate" appstreamcli validate --no-net "$prefix/share/metainfo/org.kyr.tradebar.metainfo.xml"

# The exchange simulator for the consumers, as the installation has it.
"$prefix/bin/exchange-sim" --port 0 --tick-ms 100 >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '^exchange-sim listening' "$work/sim.out" && break; sleep 0.1; done
ws=$(sed -n 's/^exchange-sim listening [^ ]* //p' "$work/sim.out")

consumer_cmake() {
  cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" &&
    cmake --build "$work/consumer" &&
    "$work/consumer/read-one-ticker" "$ws/ws/btcusdt@ticker" | tee "$work/ticker" && grep -q '"e":"24hrTicker"' "$work/ticker"
}
check "find_package(kyr) consumer reads a ticker from the simulator" consumer_cmake

consumer_pkgconfig() {
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  # shellcheck disable=SC2046
  c++ -std=c++20 -O1 -o "$work/read-one-ticker-pc" "$here/consumer/main.cpp" $(pkg-config --cflags --libs kyr) &&
    "$work/read-one-ticker-pc" "$ws/ws/ethusdt@ticker" | tee "$work/ticker" && grep -q '"e":"24hrTicker"' "$work/ticker"
}
check "pkg-config consumer reads a ticker from the simulator" consumer_pkgconfig

every_header() {
  (cd "$prefix/include/kyr" && find . -name '*.h' | sed 's|^\./|#include "|; s|$|"|') >"$work/all.cpp"
  # shellcheck disable=SC2046
  c++ -std=c++20 -fsyntax-only -Wall $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags kyr) "$work/all.cpp"
}
check "every installed header compiles from include/kyr" every_header

# Demo mode of the installed bar starts the installed simulator (offscreen: no X server needed here).
installed_demo() {
  local home=$work/home bar sim=""
  mkdir -p "$home"
  HOME=$home XDG_CONFIG_HOME=$home/.config DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus \
    "$prefix/bin/tradebar" --demo -platform offscreen >"$work/bar.out" 2>&1 &
  bar=$!
  for _ in $(seq 300); do
    sim=$(pgrep -P "$bar" -x exchange-sim) && break
    sleep 0.1
  done
  local exe=""
  [ -n "$sim" ] && exe=$(readlink "/proc/$sim/exe")
  kill -TERM "$bar" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$bar" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$bar" 2>/dev/null
  wait "$bar" 2>/dev/null
  cat "$work/bar.out"
  [ "$exe" = "$(readlink -f "$prefix/bin/exchange-sim")" ] || { echo "demo simulator: '${exe}'"; return 1; }
}
check "installed tradebar --demo starts the installed exchange-sim" installed_demo

deb_checks() {
  local deb dev arch
  arch=$(dpkg --print-architecture)
  deb=$build/packages/tradebar_${version}_${arch}.deb
  dev=$build/packages/libkyr-dev_${version}_${arch}.deb
  [ -f "$deb" ] && [ -f "$dev" ] || { ls -l "$build/packages"; return 1; }
  dpkg-deb -I "$deb" >"$work/info" && cat "$work/info"
  grep -q '^ Package: tradebar$' "$work/info" || return 1
  local dep
  for dep in libqt6widgets6 libqt6gui6 libcurl4 libssl3 zlib1g libsecret-1-0 libxcb1; do
    grep '^ Depends:' "$work/info" | grep -q "$dep" || { echo "no dependency on $dep"; return 1; }
  done
  dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/contents"
  local f
  for f in ./usr/bin/tradebar ./usr/bin/exchange-sim ./usr/bin/kyr-ws ./usr/bin/ticker-tail \
    ./usr/share/applications/org.kyr.tradebar.desktop ./usr/share/metainfo/org.kyr.tradebar.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/org.kyr.tradebar.svg ./usr/share/icons/hicolor/64x64/apps/org.kyr.tradebar.png \
    ./usr/share/man/man1/tradebar.1.gz ./usr/share/doc/tradebar/user-guide.html; do
    grep -qx "$f" "$work/contents" || { echo "tradebar.deb lacks $f"; return 1; }
  done
  grep -q '^./usr/include/\|\.a$' "$work/contents" && { echo "tradebar.deb carries development files"; return 1; }
  dpkg-deb -c "$dev" | awk '{print $NF}' >"$work/contents"
  for f in ./usr/include/kyr/websocket/kyrWebSocket_Client.h ./usr/lib/cmake/kyr/kyrConfig.cmake \
    ./usr/lib/libkyr_websocket.a ./usr/lib/pkgconfig/kyr.pc; do
    grep -qx "$f" "$work/contents" || { echo "libkyr-dev.deb lacks $f"; return 1; }
  done
}
check "the .deb packages: dpkg-deb -I and -c" deb_checks

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
