# shellcheck shell=bash
# The guest's Debian armhf packages: the kernel and the user space resolved
# with apt-cache, downloaded into build/unit/cache and unpacked into the
# sysroot. Nothing is installed from them into the host. Sourced by run.sh;
# uses lib.sh's step, die and paths.
# fetch_packages sets kernel, kernel_version, packages and debs for the
# steps after it.
# shellcheck disable=SC2154 # lib.sh sets the paths it uses

# ---- Guest packages ------------------------------------------------------------

# The kernel package's name carries its ABI, which changes with security
# updates: take it from what the meta package currently depends on.
kernel_package() {
  apt-cache depends linux-image-armmp:armhf 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-armmp\)\(:armhf\)\{0,1\}$/\1/p' | head -n 1
}

# Sets kernel and packages: the kernel package, and the user space with its
# run-time libraries. Of the kernel package only its files are used, not its
# dependencies (which are tools for installing it).
resolve_packages() {
  kernel=$(kernel_package)
  [[ -n $kernel ]] || return 1
  local roots=(busybox-static:armhf mtd-utils:armhf libc6:armhf libssl3:armhf
               libstdc++6:armhf openssl:armhf coreutils:armhf tar:armhf
               mender-client:armhf)
  mapfile -t packages < <(
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
      --no-breaks --no-replaces --no-enhances "${roots[@]}" |
      grep -E '^[a-z0-9.+-]+:armhf$' | sort -u)
  packages+=("$kernel:armhf")
}

# Sets debs: the package files in the cache, downloaded where missing
# (apt-get download leaves complete files that are already there alone).
download_packages() {
  local empty uris file
  empty=$(mktemp -d)
  uris=$(cd "$empty" && apt-get download --print-uris "${packages[@]}") || { rmdir "$empty"; return 1; }
  rmdir "$empty"
  debs=()
  while read -r _ file _; do debs+=("$cache/$file"); done <<<"$uris"
  (cd "$cache" && apt-get download -q "${packages[@]}" 2>&1) |
    grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' -e '^Fetched' || true
  for file in "${debs[@]}"; do [[ -f $file ]] || return 1; done
}

fetch_packages() {
  mkdir -p "$cache"
  # Stale package lists name versions the mirror no longer has: refresh once.
  if ! { resolve_packages && download_packages; } 2>/dev/null; then
    step "refreshing the package lists"
    apt-get update -q >/dev/null
    resolve_packages || die "cannot resolve linux-image-armmp:armhf"
    download_packages || die "cannot download ${packages[*]}"
  fi
  # Forget packages of older versions, so the cache does not grow.
  local keep=" ${debs[*]} " old
  for old in "$cache"/*.deb; do
    [[ $keep == *" $old "* ]] || rm -f "$old"
  done
  kernel_version=${kernel#linux-image-}
}

# The sysroot holds every fetched package unpacked; it is made again only
# when the package files change.
unpack_packages() {
  local stamp=$sysroot/.t42-packages
  if [[ ! -f $stamp || $(cat "$stamp") != "${debs[*]}" ]]; then
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    local deb
    for deb in "${debs[@]}"; do
      dpkg-deb -x "$deb" "$sysroot"
    done
    printf '%s' "${debs[*]}" >"$stamp"
  fi
  [[ -f $sysroot/boot/vmlinuz-$kernel_version ]] || die "no kernel image in the kernel package"
}

# The programs (sbin and bin) that one of the fetched packages holds.
package_programs() {
  local deb
  for deb in "${debs[@]}"; do
    [[ $(basename "$deb") == "$1"_* ]] || continue
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed -n 's|^\./\(.*bin/[^/]*\)$|\1|p'
  done
}
