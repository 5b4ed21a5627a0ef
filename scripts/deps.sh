#!/usr/bin/env bash
# Installs what building and testing the project needs on Debian 12, and
# nothing that is already there. Safe to run again.
set -euo pipefail

host_packages=(
  build-essential cmake g++ clang libssl-dev openssl googletest valgrind
  coreutils tar
)

missing=()
for pkg in "${host_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
