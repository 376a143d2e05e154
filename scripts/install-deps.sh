#!/usr/bin/env bash
# Installs the Debian packages that building, testing, benchmarking and running need.
# Idempotent and non-interactive; uses sudo when not run as root.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang clang-tidy clang-format libclang-rt-14-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev
  libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  rapidjson-dev libsimdjson-dev nlohmann-json3-dev
  python3 python3-websockets python3-cryptography openssl
  nginx libnginx-mod-stream squid microsocks locales
  qt6-base-dev qt6-base-dev-tools libsecret-1-dev libx11-dev libxcb1-dev libx11-xcb-dev
  xvfb xauth openbox fluxbox x11-utils xdotool imagemagick trayer gnome-keyring libsecret-tools dbus dbus-x11 dunst
  help2man librsvg2-bin python3-markdown desktop-file-utils appstream dpkg-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
