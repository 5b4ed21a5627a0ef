#!/usr/bin/env bash
# Builds two Debian 12 (bookworm) roots, as a firmware team makes them from
# Debian's packages, into tar archives for tests/rootfs/debian_roots_test.sh:
#
#   A.tar  minbase + nano, iputils-ping (with libcap2-bin, so that its
#          postinst gives usr/bin/ping the security.capability attribute
#          rather than the set-user-ID bit); etc/t42/release VERSION=1
#   B.tar  minbase + iputils-ping, openssh-server, busybox, curl (nano
#          dropped); etc/t42/release VERSION=2
# Both carry etc/t42/unit-local, the unit's own state: its machine ID, its
# SSH host keys, its logs.
#
# mmdebstrap (root mode, --variant=minbase) writes each archive itself: pax,
# numeric owners, the device nodes of dev/ and every extended attribute as a
# SCHILY.xattr record; the script checks that ping's capability is there.
# The archives are cached in OUT, keyed on a hash of what defines them (the
# suite, the variant, the package lists and the hooks below), and rebuilt
# only when that changes; a cached run prints the figures of the last build.
#
# usage: tests/rootfs/debian_roots.sh [--out DIR] [--mirror URL]
#   --out DIR     where the archives go (default build/debian-roots)
#   --mirror URL  the Debian mirror (default http://deb.debian.org/debian)
# Writes OUT/A.tar, OUT/B.tar, OUT/key and OUT/figures.txt. Exit status 0
# when both archives are there, 77 when this is not root or the mirror
# cannot be reached (with the reason), 1 when a build failed.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$repo/tests/support/check.sh"
[[ $(id -u) == 0 ]] || check_skip "building the roots needs root (mmdebstrap's root mode)"
# mmdebstrap mounts /proc, /sys and /dev inside the chroot it builds.
# shellcheck source=SCRIPTDIR/../support/own_mount_namespace.sh
. "$repo/tests/support/own_mount_namespace.sh"

out=$repo/build/debian-roots
mirror=http://deb.debian.org/debian
while (($#)); do
  case $1 in
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1'" ;;
  esac
done

# ---- What defines the roots (the cache key is a hash of this part) ----------------
suite=bookworm
variant=minbase
release_a=(nano iputils-ping libcap2-bin)
release_b=(iputils-ping libcap2-bin openssh-server busybox curl)

# customize_hook VERSION CHROOT: what every release carries besides packages:
# its name and version, and its list of what stays the unit's own.
customize_hook() {
  mkdir -p "$2/etc/t42"
  printf 'NAME="T42VANE test root"\nVERSION=%s\n' "$1" >"$2/etc/t42/release"
  printf '%s\n' /etc/machine-id \
    /etc/ssh/ssh_host_ecdsa_key /etc/ssh/ssh_host_ecdsa_key.pub \
    /etc/ssh/ssh_host_ed25519_key /etc/ssh/ssh_host_ed25519_key.pub \
    /etc/ssh/ssh_host_rsa_key /etc/ssh/ssh_host_rsa_key.pub \
    /var/log/ >"$2/etc/t42/unit-local"
}
# ---- End of the definition ---------------------------------------------------------

key=$({
  declare -p suite variant release_a release_b
  declare -f customize_hook
} | sha256sum | cut -d' ' -f1)

if [[ -f $out/key && $(<"$out/key") == "$key" && -f $out/A.tar && -f $out/B.tar ]]; then
  echo "debian roots: cached in $out (key ${key:0:12})"
  cat "$out/figures.txt"
  exit 0
fi

command -v mmdebstrap >/dev/null || "$repo/scripts/deps.sh" mmdebstrap
probe=$(mktemp)
trap 'rm -f "$probe"' EXIT
if ! timeout 30 /usr/lib/apt/apt-helper download-file "$mirror/dists/$suite/Release" "$probe" \
    >/dev/null 2>&1; then
  check_skip "the mirror $mirror cannot be reached (no $suite Release file)"
fi

# Mounts below OUT: none may be left behind by a build.
mounts_below() { findmnt -rn -o TARGET | awk -v top="$out/" 'index($0, top) == 1'; }

mkdir -p "$out"
rm -f "$out/key" "$out/figures.txt"
rm -rf "$out/tmp"
mkdir "$out/tmp"
started=$SECONDS

build() { # NAME VERSION PACKAGES...
  local name=$1 version=$2 list
  shift 2
  list=$(IFS=,; echo "$*")
  local hooks=(--customize-hook="$(declare -f customize_hook); customize_hook $version \"\$1\"")
  echo "debian roots: building $name ($variant + $*)"
  local start=$SECONDS
  if ! TMPDIR=$out/tmp mmdebstrap --mode=root --format=tar --variant="$variant" --include="$list" \
      "${hooks[@]}" "$suite" "$out/$name.tar.new" "$mirror" >"$out/$name.log" 2>&1; then
    check_show "$out/$name.log" | tail -n 30
    die "mmdebstrap failed for $name (log: $out/$name.log)"
  fi
  local left
  left=$(mounts_below)
  [[ -z $left ]] || die "mmdebstrap left mounts behind: $left"
  echo "debian roots: $name built in $((SECONDS - start)) s"
}

build A 1 "${release_a[@]}"
build B 2 "${release_b[@]}"
rmdir "$out/tmp"

python3 "$repo/tests/rootfs/roottree.py" figures \
  --require-xattr usr/bin/ping=security.capability \
  --require-file etc/t42/release --require-file etc/t42/unit-local \
  "$out/A.tar.new" "$out/B.tar.new" >"$out/figures.new" ||
  die "the archives lack what the test needs"
sed -i 's/\.new:/:/' "$out/figures.new"
echo "built in $((SECONDS - started)) s" >>"$out/figures.new"
mv "$out/A.tar.new" "$out/A.tar"
mv "$out/B.tar.new" "$out/B.tar"
mv "$out/figures.new" "$out/figures.txt"
echo "$key" >"$out/key"
cat "$out/figures.txt"
