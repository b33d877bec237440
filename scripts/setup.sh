#!/usr/bin/env bash
# Installs, by Debian package name, whatever this machine lacks to build,
# test, fuzz and benchmark the library.  apt-get update runs only when a
# package is missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config binutils
      libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev libcurl4-openssl-dev libmicrohttpd-dev
      libexpat1-dev libxml2-dev librapidxml-dev libgupnp-av-1.0-dev
      iproute2 python3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
