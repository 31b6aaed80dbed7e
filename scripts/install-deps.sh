#!/usr/bin/env bash
# Installs what building, testing and benchmarking need on Debian 12 (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache lld pkg-config git clang python3
  libsqlite3-dev sqlite3 zlib1g-dev libzip-dev libboost-dev libssl-dev openssl libcrypto++-dev
  libexpat1-dev libicu-dev libpam0g-dev libgif-dev libx11-dev xvfb zip unzip
  googletest libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libnss-wrapper libpam-wrapper
  libpoco-dev libtbb-dev acl
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
