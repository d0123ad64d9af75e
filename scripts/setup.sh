#!/usr/bin/env bash
# Installs the Debian packages the build needs that are not there yet. Safe to run again.
set -euo pipefail

packages=(
  build-essential clang libclang-rt-14-dev cmake ninja-build ccache pkg-config
  libboost1.74-dev libboost-thread1.74-dev libboost-log1.74-dev libboost-filesystem1.74-dev
  libboost-regex1.74-dev libicu-dev libboost-locale1.74-dev libboost-date-time1.74-dev libboost-system1.74-dev
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev openssl zlib1g-dev libminizip-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates procps unzip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
