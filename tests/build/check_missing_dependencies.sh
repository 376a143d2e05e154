#!/usr/bin/env bash
# Configures the project with one required library hidden at a time and checks that the configure
# fails naming the Debian package that provides it; then checks that KYR_BUILD_APP=OFF configures
# without Qt. Usage: check_missing_dependencies.sh SOURCE_DIR WORK_DIR
set -uo pipefail
source_dir=$1
work=$2
rm -rf "$work"
# A pkg-config search path with every module of the machine's but libsecret-1.
mkdir -p "$work/pkgconfig-without-libsecret"
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc")
    [ "$name" = libsecret-1.pc ] || [ -e "$work/pkgconfig-without-libsecret/$name" ] ||
      ln -s "$pc" "$work/pkgconfig-without-libsecret/$name"
  done
done
failures=0

# configure NAME EXPECT(fail|pass) PACKAGE [cmake arguments...]; PKG_CONFIG_LIBDIR may be set by the caller.
configure() {
  local name=$1 expect=$2 package=$3
  shift 3
  local log="$work/$name.log"
  cmake -S "$source_dir" -B "$work/$name" -G Ninja -DKYR_BUILD_TESTS=OFF "$@" >"$log" 2>&1
  local status=$?
  if [ "$expect" = pass ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: configure failed"; tail -20 "$log"; failures=$((failures + 1)); return
    fi
  elif [ $status -eq 0 ]; then
    echo "FAIL $name: configure succeeded with the library hidden"; failures=$((failures + 1)); return
  elif ! grep -q "install the Debian package $package" "$log"; then
    echo "FAIL $name: the error does not name $package"; tail -20 "$log"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
  rm -rf "${work:?}/$name"
}

configure qt fail qt6-base-dev -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
configure curl fail libcurl4-openssl-dev -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
configure boost fail libboost-system-dev -DCMAKE_DISABLE_FIND_PACKAGE_Boost=ON
PKG_CONFIG_LIBDIR="$work/pkgconfig-without-libsecret" configure libsecret fail libsecret-1-dev
configure no-app pass - -DKYR_BUILD_APP=OFF -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON

if [ $failures -ne 0 ]; then
  echo "$failures configure check(s) failed"
  exit 1
fi
echo "every configure check passed"
