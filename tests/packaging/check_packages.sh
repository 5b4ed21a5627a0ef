#!/usr/bin/env bash
# shellcheck disable=SC2317 # the checks are functions that check (check.sh) runs
# shellcheck disable=SC2119 # check_result without its optional detail
# Builds the Debian packages (scripts/package.sh: this machine's architecture,
# armhf, and armhf with the statically linked unit programs) and checks them:
#   contents     each package holds its programs, pages and documents
#   lintian      no error and no warning that is not overridden (each override
#                says why in cmake/packaging/<package>.lintian-overrides)
#   hardening    hardening-check passes on every program in every package
#   install      the native packages install with dpkg --root into a scratch
#                root; from there t42tool answers, packs a sample that
#                t42tool inspect accepts and updater_t42vane unpacks (in a
#                private mount namespace with tmpfs at /tmp and /boot), and a
#                C program builds against libt42-dev with find_package(t42 1.0)
#                and with pkg-config (t42.pc), with the scratch root as
#                pkg-config's sysroot and from its t42.pc alone
#   armhf        the armhf programs run under qemu-arm from the unpacked
#                packages, the unpacker end to end on a package from the host
#   static       the static unpacker and modeltag have no loader and no
#                shared library, and run end to end with the armhf libraries
#                hidden (private mount namespace)
# Prints PASS/FAIL per check; build/package-check/result.txt holds
# "<passed> <failed>". Exits non-zero if a check failed.
#
# usage: tests/packaging/check_packages.sh [--no-build]
#   --no-build   check the packages already in dist/ and dist/static/
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=SCRIPTDIR/../support/check.sh
. "$repo/tests/support/check.sh"
cd "$repo" || exit 1
work=$repo/build/package-check
result=$work/result.txt
build=1
case ${1:-} in
  --no-build) build=0 ;;
  "") ;;
  *) echo "check_packages.sh: unknown argument '$1'" >&2; exit 2 ;;
esac

rm -rf "$work"
mkdir -p "$work"
native=$(dpkg --print-architecture)

if ((build)); then
  for args in "--arch $native" "--arch armhf" "--arch armhf --static"; do
    # shellcheck disable=SC2086
    check "build ($args)" scripts/package.sh $args
  done
fi

version=$(sed -n 's/^## \[\([0-9][0-9.]*\)\] - .*/\1/p' CHANGELOG.md | head -n 1)
deb() { echo "dist/$1_${version}_$2.deb"; }
static_unit=dist/static/t42vane-unit_${version}_armhf.deb

# ---- contents ------------------------------------------------------------------
# has_files <deb> <path...>: the package holds every path (under ./usr).
has_files() {
  local deb=$1 listing
  shift
  listing=$(dpkg-deb -c "$deb") || return 1
  for path in "$@"; do
    grep -q " \./usr/$path\$" <<<"$listing" || { echo "$deb lacks /usr/$path"; return 1; }
  done
}
for arch in "$native" armhf; do
  multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  check "contents t42tool ($arch)" has_files "$(deb t42tool "$arch")" \
    bin/t42tool share/man/man1/t42tool.1.gz share/bash-completion/completions/t42tool \
    bin/t42vane-gen share/man/man1/t42vane-gen.1.gz \
    share/doc/t42tool/copyright share/doc/t42tool/changelog.gz
  check "contents t42vane-unit ($arch)" has_files "$(deb t42vane-unit "$arch")" \
    bin/updater_t42vane bin/modeltag share/man/man8/updater_t42vane.8.gz \
    share/man/man1/modeltag.1.gz share/doc/t42vane-unit/copyright \
    sbin/t42-update share/man/man8/t42-update.8.gz lib/systemd/system/t42-update-recover.service \
    share/t42-update/init.d/S05t42-update-recover lib/systemd/system/t42-update-health.service \
    share/t42-update/init.d/S99t42-update-health
  check "contents libt42-dev ($arch)" has_files "$(deb libt42-dev "$arch")" \
    include/t42/crypto.h include/t42/utils.h "lib/$multiarch/libt42crypto.a" \
    "lib/$multiarch/libt42utils.a" "lib/$multiarch/cmake/t42/t42Config.cmake" \
    "lib/$multiarch/cmake/t42/t42ConfigVersion.cmake" "lib/$multiarch/pkgconfig/t42.pc" \
    share/man/man3/libt42.3.gz \
    share/doc/libt42-dev/copyright
done
# The Mender Update Module: one package for every architecture, which runs
# the unit package's t42-update.
mender_deb=$(deb t42vane-mender all)
check "contents t42vane-mender" has_files "$mender_deb" \
  share/mender/modules/v3/t42vane share/t42vane-mender/identity/t42vane-device-identity \
  share/doc/t42vane-mender/copyright share/doc/t42vane-mender/changelog.gz
check "t42vane-mender depends on the unit package and either client" bash -c "
  dpkg-deb -f '$mender_deb' Depends | grep -q 't42vane-unit (>= $version)' &&
    dpkg-deb -f '$mender_deb' Depends | grep -q 'mender-client | mender-update'"
# Every manual page of docs/man is in some package.
for source in docs/man/*.scd; do
  page=$(basename "$source" .scd)
  section=${page##*.}
  found=0
  for d in dist/*_"${version}"_"$native".deb; do
    listing=$(dpkg-deb -c "$d")
    grep -q " \./usr/share/man/man$section/$page\.gz\$" <<<"$listing" && found=1
  done
  check_begin "manual page $page packaged"
  ((found)) || check_fail "in no package"
  check_result
done
# The unit package records the build settings in its description.
check "unit description records the build settings" bash -c "
  dpkg-deb -f '$(deb t42vane-unit "$native")' Description |
    grep -q 'package path: *[^ ]' && dpkg-deb -f '$static_unit' Description | grep -q 'linked: *statically'"
# Depends come from dpkg-shlibdeps: libcrypto's package for the dynamic
# programs, nothing for the static unit package.
check "Depends computed" bash -c "
  dpkg-deb -f '$(deb t42tool armhf)' Depends | grep -q 'libssl3' &&
  dpkg-deb -f '$(deb t42vane-unit "$native")' Depends | grep -q 'libc6' &&
  test -z \"\$(dpkg-deb -f '$static_unit' Depends)\""

# ---- lintian -------------------------------------------------------------------
label() { # <deb>: its file name, marked when it is the static unit package
  if [[ $1 == dist/static/* ]]; then echo "$(basename "$1") (static)"; else basename "$1"; fi
}
for d in dist/*_"${version}"_{"$native",armhf}.deb "$mender_deb" "$static_unit"; do
  check "lintian $(label "$d")" lintian --fail-on error,warning --tag-display-limit 0 "$d"
done

# ---- hardening-check -----------------------------------------------------------
unpack() { # <deb> <dir>
  rm -rf "$2" && mkdir -p "$2" && dpkg-deb -x "$1" "$2"
}
for d in dist/*_"${version}"_{"$native",armhf}.deb "$static_unit"; do
  tree=$work/unpacked/$(basename "$d" .deb)
  [[ $d == dist/static/* ]] && tree+=-static
  if ! unpack "$d" "$tree"; then
    check_begin "unpack $d"
    check_fail "dpkg-deb -x failed"
    check_result
    continue
  fi
  for program in "$tree"/usr/bin/* "$tree"/usr/sbin/*; do
    # Programs only: t42vane-gen is a shell script.
    [[ -f $program && $(od -An -tx1 -N4 "$program") == " 7f 45 4c 46" ]] || continue
    name="hardening-check $(label "$d"): $(basename "$program")"
    # Debian 12's dpkg-buildflags turns on no control-flow protection
    # (-fcf-protection), so none is asked of the programs.
    options=(--nocfprotection)
    # modeltag has no local buffer, so -fstack-protector-strong gives it no
    # canary to find.
    [[ $program == */modeltag ]] && options+=(--nostackprotector)
    if [[ $d == "$static_unit" ]]; then
      # hardening-check looks for the stack protector in the dynamic symbol
      # table, which a static program lacks. Debian's armhf C library has no
      # static-PIE start file (rcrt1.o), so the static armhf programs are
      # not position-independent, and without a dynamic section they have
      # nothing to bind immediately.
      options+=(--nostackprotector --nopie --nobindnow)
    fi
    check "$name" hardening-check "${options[@]}" "$program"
  done
done

# ---- install with dpkg --root, native --------------------------------------------
root=$work/root
[[ $root == "$repo"/build/* ]] || { echo "scratch root '$root' outside the build tree" >&2; exit 1; }
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# The libraries the programs need are the machine's own (libc6, libssl3);
# the scratch root's package database does not know them.
check "dpkg --root install" dpkg --root="$root" --force-depends --log=/dev/null \
  -i "$(deb t42tool "$native")" "$(deb t42vane-unit "$native")" "$(deb libt42-dev "$native")" \
  "$mender_deb"
check "dpkg --root lists the packages" bash -c "
  dpkg --root='$root' -l t42tool t42vane-unit libt42-dev t42vane-mender | grep -c '^ii' | grep -qx 4"

t42tool=$root/usr/bin/t42tool
sample=$work/sample
mkdir -p "$sample/payload"
head -c 3000000 /dev/urandom >"$sample/zImage"
echo "sample update" >"$sample/payload/version"
head -c 200000 /dev/urandom >"$sample/payload/blob"
tar -cf "$sample/payload.tar" -C "$sample/payload" .

check "installed t42tool --version" bash -c "[[ \$('$t42tool' --version) == 't42tool $version' ]]"
check "installed t42tool packs a sample" "$t42tool" pack --payload "$sample/payload.tar" \
  --out "$sample/updater_vane.dat" --firmware "$sample/zImage"
check "installed t42tool inspect accepts it" "$t42tool" inspect "$sample/updater_vane.dat" \
  --firmware "$sample/zImage"

# The unpacker runs at its fixed paths, /tmp/updater_vane.dat,
# /tmp/updater.tar and /boot/zImage, on tmpfs mounts of a private mount
# namespace (private_run.sh), and must narrate to the end, leave the payload
# byte for byte and delete the package.
private_run=tests/packaging/private_run.sh
unpack_sample=(--unpack "$sample/updater_vane.dat" "$sample/zImage" "$sample/payload.tar")
check "installed updater_t42vane unpacks it" \
  "$private_run" "${unpack_sample[@]}" -- "$root/usr/bin/updater_t42vane"
# The installed module answers the client and runs the installed t42-update;
# the example identity script is installed runnable.
check "installed Mender Update Module" bash -c "
  module='$root/usr/share/mender/modules/v3/t42vane'
  [[ -x \$module && \$(\$module SupportsRollback /nonexistent) == Yes ]] &&
    [[ -x '$root/usr/share/t42vane-mender/identity/t42vane-device-identity' ]] &&
    grep -qx \"t42_update='/usr/sbin/t42-update'\" \"\$module\""
check "installed t42vane-gen writes an artifact" bash -c "
  '$root/usr/bin/t42vane-gen' -n sample -o '$sample/sample.mender' \
      '$sample/updater_vane.dat' '$sample/updater_vane.dat' >/dev/null &&
    mender-artifact read '$sample/sample.mender' 2>/dev/null | grep -q 'Type: *t42vane'"
check "installed modeltag" bash -c "[[ \$('$root/usr/bin/modeltag') == @T42VANE@ ]]"
check "installed manual pages render" bash -c "
  for page in '$root'/usr/share/man/man*/*.gz; do man -l \"\$page\" >/dev/null || exit 1; done"

consumer_build=$work/consumer
check "C program built against the installed libt42-dev" bash -c "
  cmake -S tests/cmake_package/consumer -B '$consumer_build' -DCMAKE_PREFIX_PATH='$root/usr' \
      -DT42_REQUESTED_VERSION=1.0 >/dev/null &&
    cmake --build '$consumer_build' >/dev/null &&
    [[ \$('$consumer_build/t42_consumer') == 'MFRGGAAA 8 5 -1 uncommitted' ]]"

# The same C program built by hand with what pkg-config says of t42.pc, as a
# makefile or a firmware build system would: once with the scratch root as
# pkg-config's sysroot, once from the scratch root's t42.pc alone, which
# names the tree it lies in (${pcfiledir}). t42.pc is looked up only in the
# scratch root, libcrypto.pc on the machine. The libraries are static, so the
# link takes --static (libcrypto, libarchive's static library, the C++
# runtime).
# pc_env <multiarch> <tree> [sysroot]: the environment of pkg-config for that
# tree, with the tree as its sysroot when asked.
pc_env() {
  if [[ ${3:-} == sysroot ]]; then echo "PKG_CONFIG_SYSROOT_DIR=$2"; fi
  echo "PKG_CONFIG_LIBDIR=$2/usr/lib/$1/pkgconfig:/usr/lib/$1/pkgconfig:/usr/share/pkgconfig"
}
# pc_consumer <output> <tree> <compiler> <pkg-config environment...> -- <runner...>:
# the C program built with t42.pc's flags in that environment, which must put
# <tree>/usr/include on the include path, and run.
pc_consumer() {
  local out=$1 tree=$2 cc=$3 flags flag include=
  shift 3
  local -a pc_environment=()
  while [[ $1 != -- ]]; do pc_environment+=("$1"); shift; done
  shift
  flags=$(env "${pc_environment[@]}" pkg-config --static --cflags --libs t42) || return 1
  for flag in $flags; do
    if [[ $flag == -I* ]]; then include=$(realpath -m "${flag#-I}"); break; fi
  done
  [[ $include == "$(realpath -m "$tree/usr/include")" ]] ||
    { echo "t42.pc's include folder is '$include', not $tree/usr/include: $flags"; return 1; }
  # shellcheck disable=SC2086 # the flags are a list
  "$cc" -std=c11 -o "$out" tests/cmake_package/consumer/main.c $flags || return 1
  [[ $("$@" "$out") == 'MFRGGAAA 8 5 -1 uncommitted' ]]
}
native_multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
mapfile -t native_pc < <(pc_env "$native_multiarch" "$root" sysroot)
check "pkg-config finds t42.pc in the installed libt42-dev" bash -c "
  [[ \$(env ${native_pc[*]} pkg-config --modversion t42) == '$version' ]] &&
    [[ \$(env ${native_pc[*]} pkg-config --variable=pcfiledir t42) == '$root/usr/lib/$native_multiarch/pkgconfig' ]] &&
    env ${native_pc[*]} pkg-config --print-requires-private t42 | grep -q '^libcrypto'"
check "C program built with pkg-config against the installed libt42-dev" \
  pc_consumer "$work/consumer-pkg-config" "$root" cc "${native_pc[@]}" --
mapfile -t native_pc_alone < <(pc_env "$native_multiarch" "$root")
check "C program built with pkg-config against the installed libt42-dev, no sysroot" \
  pc_consumer "$work/consumer-pkg-config-alone" "$root" cc "${native_pc_alone[@]}" --

# ---- armhf under qemu-arm --------------------------------------------------------
qemu=(qemu-arm -cpu cortex-a7)
arm_unit=$work/unpacked/t42vane-unit_${version}_armhf
arm_tool=$work/unpacked/t42tool_${version}_armhf
check "armhf modeltag under qemu-arm" bash -c "[[ \$(${qemu[*]} '$arm_unit/usr/bin/modeltag') == @T42VANE@ ]]"
check "armhf t42tool under qemu-arm" bash -c "
  ${qemu[*]} '$arm_tool/usr/bin/t42tool' inspect '$sample/updater_vane.dat' --firmware '$sample/zImage'"
check "armhf updater_t42vane under qemu-arm" \
  "$private_run" "${unpack_sample[@]}" -- "${qemu[@]}" "$arm_unit/usr/bin/updater_t42vane"

# A C program cross-built against the armhf libt42-dev, as a team building
# its own unit tools would, runs under qemu-arm. The toolchain file confines
# package searches to the target's trees, so the package is named directly.
arm_dev=$work/unpacked/libt42-dev_${version}_armhf
check "C program cross-built against the armhf libt42-dev" bash -c "
  cmake -S tests/cmake_package/consumer -B '$work/consumer-armhf' \
      -DCMAKE_TOOLCHAIN_FILE='$repo/cmake/toolchains/armhf.cmake' \
      -Dt42_DIR='$arm_dev/usr/lib/arm-linux-gnueabihf/cmake/t42' >/dev/null &&
    cmake --build '$work/consumer-armhf' >/dev/null &&
    [[ \$(${qemu[*]} '$work/consumer-armhf/t42_consumer') == 'MFRGGAAA 8 5 -1 uncommitted' ]]"

# And cross-built with pkg-config against the unpacked armhf libt42-dev.
mapfile -t arm_pc < <(pc_env arm-linux-gnueabihf "$arm_dev" sysroot)
check "C program cross-built with pkg-config against the armhf libt42-dev" \
  pc_consumer "$work/consumer-pkg-config-armhf" "$arm_dev" arm-linux-gnueabihf-gcc \
  "${arm_pc[@]}" -- "${qemu[@]}"
mapfile -t arm_pc_alone < <(pc_env arm-linux-gnueabihf "$arm_dev")
check "C program cross-built with pkg-config against the armhf libt42-dev, no sysroot" \
  pc_consumer "$work/consumer-pkg-config-armhf-alone" "$arm_dev" arm-linux-gnueabihf-gcc \
  "${arm_pc_alone[@]}" -- "${qemu[@]}"

# ---- static unit programs ----------------------------------------------------------
static_tree=$work/unpacked/t42vane-unit_${version}_armhf-static
no_dynamic_parts() {
  for program in "$static_tree"/usr/bin/*; do
    if readelf -lW "$program" | grep -q 'INTERP' || readelf -dW "$program" | grep -q 'NEEDED'; then
      echo "$program has a loader or needs shared libraries"
      return 1
    fi
  done
}
check "static programs need no loader or library" no_dynamic_parts
# With the armhf loader and libraries hidden, a dynamic armhf program cannot
# start; the static ones run, the unpacker end to end.
hidden=("$private_run" --hide-armhf-libs)
# shellcheck disable=SC2016 # expanded by the inner bash
check "armhf libraries hidden: a dynamic program cannot start" \
  bash -c '! "$@"' hidden "${hidden[@]}" -- "${qemu[@]}" "$arm_unit/usr/bin/modeltag"
# shellcheck disable=SC2016 # expanded by the inner bash
check "armhf libraries hidden: static modeltag" \
  bash -c '[[ $("$@") == @T42VANE@ ]]' modeltag "${hidden[@]}" -- "${qemu[@]}" "$static_tree/usr/bin/modeltag"
check "armhf libraries hidden: static updater_t42vane unpacks" \
  "${hidden[@]}" "${unpack_sample[@]}" -- "${qemu[@]}" "$static_tree/usr/bin/updater_t42vane"

check_totals packages "$result"
check_exit
