#!/usr/bin/env bash
# Installs the Debian packages the build and the test suite need, and only
# those that are missing.
set -eu
pkgs=(cmake ninja-build g++ make clang libclang-rt-14-dev bison flex
      libgdbm-dev libgdbm-compat-dev libcrypt-dev libpam0g-dev libpam-wrapper libnss-wrapper libssl-dev libnsl-dev
      libgtest-dev libgmock-dev libbenchmark-dev cpp
      libpcap-dev libnetfilter-queue-dev iptables iproute2 iputils-ping netcat-openbsd
      man-db procps)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing missing packages: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
