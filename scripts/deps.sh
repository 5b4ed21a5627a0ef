#!/usr/bin/env bash
# Installs what building and testing the project needs on Debian 12, and
# nothing that is already there. Safe to run again.
#
# usage: scripts/deps.sh [PACKAGE...]   (further packages a script needs)
#
# Host: GCC, clang with its sanitizer and libFuzzer runtimes, CMake, OpenSSL,
# libarchive (its static library, for lib/install),
# GoogleTest sources, valgrind, the shell tools the programs start, jq for
# the JSON tests, and bash-completion, which the test of t42tool's completion
# loads.
# Manual pages and packages: scdoc, mandoc and man-db; dpkg-dev
# (dpkg-buildflags, dpkg-shlibdeps), file (for CPack), lintian,
# devscripts (hardening-check) and pkgconf (pkg-config, which the package
# check builds a C program with).
# Fuzzing: llvm-14 (llvm-profdata and llvm-cov, for scripts/fuzz.sh --coverage).
# Debian-built roots (tests/rootfs/): mmdebstrap, which builds them, strace
# to kill an install at a chosen call, setcap (libcap2-bin) to take ping's
# capability away.
# Mender: mender-artifact (for t42vane-gen) and mender-client, whose real
# client drives the Update Module in a scratch root; its service is masked
# before it is installed, so that it never runs on this machine. busybox,
# the unit's shell, runs the example identity script's test.
# Target (armhf, the unit's 32-bit ARM): Debian's cross compiler, OpenSSL,
# libarchive and the C++ runtime through multiarch, and qemu-user to run the
# test programs.
set -euo pipefail

host_packages=(
  build-essential cmake g++ clang libclang-rt-14-dev clang-tidy clang-format
  libssl-dev libarchive-dev openssl googletest valgrind coreutils tar jq bash-completion
  scdoc mandoc man-db dpkg-dev file lintian devscripts pkgconf llvm-14
  mmdebstrap strace libcap2-bin mender-artifact mender-client busybox
)
armhf_packages=(
  g++-arm-linux-gnueabihf qemu-user libssl-dev:armhf libarchive-dev:armhf
  libstdc++6:armhf
)

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "deps: adding the armhf architecture"
  dpkg --add-architecture armhf
fi

missing=()
for pkg in "${host_packages[@]}" "${armhf_packages[@]}" "$@"; do
  installed "$pkg" || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A masked unit is neither started by the package's postinst nor at boot.
  if [[ " ${missing[*]} " == *" mender-client "* ]]; then
    mkdir -p /etc/systemd/system
    ln -sfn /dev/null /etc/systemd/system/mender-client.service
  fi
  apt-get update -q
  # No recommends: qemu-user would bring qemu-user-binfmt, which registers
  # handlers with the host kernel; the build runs ARM programs through
  # qemu-arm explicitly and needs none.
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
