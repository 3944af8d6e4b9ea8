#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when
# any is missing. Needs root (apt-get); does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  nlohmann-json3-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev python3 nodejs xvfb xauth xdotool x11-apps minisign locales
  dbus-daemon
)
if [ "${TESSARY_BENCH:-}" = 1 ]; then packages+=(nginx-light hyperfine); fi
if [ "${TESSARY_FUZZ:-}" = 1 ]; then packages+=(clang libclang-rt-14-dev); fi
# A build with clang (CXX=clang++, as CI's second build) needs the compiler.
case "${CXX:-}" in *clang*) packages+=(clang) ;; esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
