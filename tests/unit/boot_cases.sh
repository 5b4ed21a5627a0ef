# shellcheck shell=bash
# The boot cases: an emulated unit that reboots and keeps its flash, for
# what happens across boots (t42-update apply --reboot, the boot-time
# recover, the health check, a watchdog, a power cut).
#
# The flash. The unit's Debian kernel has no CFI chip drivers (so qemu's
# pflash banks are of no use to it), no phram and no block2mtd, and nandsim
# keeps its NAND in the guest's memory. So the flash is qemu's ivshmem-plain
# device, whose memory is a file on the host (memory-backend-file,
# share=on), under t42flash (tests/unit/t42flash/), a small MTD driver built
# here against the kernel's headers that behaves as NOR flash: erase blocks
# of 128 KiB set to 0xff, writes that only clear bits. Every store lands in
# the host's file at once, so the flash outlives the guest's reboots, and
# killing qemu is a power cut that keeps exactly what was written.
#
# The boots. Each boot is one run of qemu with -no-reboot: a reset of any
# kind (reboot(2), sysrq b, softdog) or a power-off ends it, and the host
# starts it again on the same flash file, reads each boot's console
# (build/unit/boot/CASE/boot-N.log), counts the boots and may kill qemu when
# the console shows a chosen line. The initramfs (boot-initramfs-init.sh)
# attaches UBI to the flash as it stands and mounts the root volume's UBIFS
# read-only; the root's init mounts the data volume's UBIFS at /data.
# The root is small: busybox, t42-update and the unpacker with their
# libraries, softdog, Debian's Mender client with the t42vane Update Module
# (its data folder on /data), its init (boot-init.sh) and the cases' update
# packages and artifacts, with the old release installed and committed by
# t42-update on the host. The init says what each boot did in "T42BOOT"
# lines.
#
# The checks (checks.txt): boot_flash_persists, boot_flash_powercut and
# boot_watchdog_reset prove the emulation; boot_healthy_commit,
# boot_unhealthy_rollback, boot_loop_rollback, boot_hang_watchdog and
# boot_powercut_health are t42-update's cases; mender_reboot and
# mender_reboot_unhealthy the Mender client's across a reboot,
# mender_powercut and mender_powercut_rollback across a power cut during its
# install. Each prints one line,
# "T42CHECK PASS NAME (...)" or "T42CHECK FAIL NAME: why; why... (...)", into
# build/unit/boot/results.txt, which report.sh reads with the console.
#
# Sourced by run.sh; uses lib.sh's helpers and paths, packages.sh's kernel
# and debs, tree.sh's, and run.sh's build and only.
# shellcheck disable=SC2154 # lib.sh, packages.sh and run.sh set the variables it uses

boot_dir=$work/boot
boot_results=$boot_dir/results.txt
flash_mib=64
flash_erase=131072
data_mib=8                # the /data volume, empty: UBIFS formats it when first mounted
watchdog_margin=15
boot_timeout=120          # seconds one boot may take before it counts as hung
boot_attempts=3           # t42-update's default boot-attempts
max_boots=$((boot_attempts + 4))

# The checks of this file, in the order they start.
boot_checks=(boot_flash_persists boot_flash_powercut boot_watchdog_reset
             boot_healthy_commit boot_unhealthy_rollback boot_loop_rollback
             boot_hang_watchdog boot_powercut_health mender_reboot mender_reboot_unhealthy
             mender_powercut mender_powercut_rollback)

is_boot_check() { # NAME
  local name
  for name in "${boot_checks[@]}"; do [[ $name == "$1" ]] && return 0; done
  return 1
}

# ---- The flash driver ----------------------------------------------------------

# The kernel's headers for out-of-tree modules, of the kernel package's own
# version (modversions must match): the armhf headers, their common part
# and the build machine's kbuild tools, from Debian, into
# build/unit/cache/kbuild, unpacked into build/unit/boot/kbuild.
fetch_kernel_headers() {
  local image version headers fields common kbuild
  for image in "${debs[@]}"; do
    [[ $(basename "$image") == "$kernel"_* ]] && break
  done
  version=$(dpkg-deb -f "$image" Version)
  headers=linux-headers-$kernel_version
  fields=$(apt-cache show "$headers:armhf=$version" 2>/dev/null | sed -n 's/^Depends: //p' | head -n 1)
  common=$(sed -n 's/.*\(linux-headers-[^ ,]*-common\).*/\1/p' <<<"$fields")
  kbuild=$(sed -n 's/.*\(linux-kbuild-[0-9.]*\).*/\1/p' <<<"$fields")
  [[ -n $common && -n $kbuild ]] || die "cannot resolve $headers:armhf=$version"
  mkdir -p "$cache/kbuild"
  local -a wanted=("$headers:armhf=$version" "$common=$version" "$kbuild:$(dpkg --print-architecture)=$version")
  kbuild_debs=()
  local name
  for name in "$headers"_"${version}"_armhf "$common"_"${version}"_all \
              "$kbuild"_"${version}"_"$(dpkg --print-architecture)"; do
    kbuild_debs+=("$cache/kbuild/${name//:/%3a}.deb")
  done
  local deb missing=0
  for deb in "${kbuild_debs[@]}"; do [[ -f $deb ]] || missing=1; done
  if ((missing)); then
    rm -f "$cache/kbuild"/*.deb
    (cd "$cache/kbuild" && apt-get download -q "${wanted[@]}" 2>&1) |
      grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' -e '^Fetched' || true
  fi
  for deb in "${kbuild_debs[@]}"; do [[ -f $deb ]] || die "cannot download ${wanted[*]}"; done
}

# build/unit/boot/t42flash.ko, cross-built against those headers.
build_flash_module() {
  fetch_kernel_headers
  local tree=$boot_dir/kbuild stamp=$boot_dir/kbuild/.t42-debs
  if [[ ! -f $stamp || $(cat "$stamp") != "${kbuild_debs[*]}" ]]; then
    rm -rf "$tree"
    mkdir -p "$tree"
    local deb
    for deb in "${kbuild_debs[@]}"; do dpkg-deb -x "$deb" "$tree"; done
    printf '%s' "${kbuild_debs[*]}" >"$stamp"
  fi
  # The headers' Makefile names the common part by its installed path.
  local headers=$tree/usr/src/linux-headers-$kernel_version
  sed -i "s|^include /usr/src/|include $tree/usr/src/|" "$headers/Makefile"
  local source=$boot_dir/t42flash
  rm -rf "$source"
  cp -r "$unit_src/t42flash" "$source"
  logged "$boot_dir/t42flash.log" make -C "$headers" M="$source" ARCH=arm \
    CROSS_COMPILE=arm-linux-gnueabihf- modules || die "cannot build the t42flash module"
  cp "$source/t42flash.ko" "$boot_dir/t42flash.ko"
}

# ---- The root and its images -----------------------------------------------------

make_boot_root() {
  local root=$boot_dir/root
  rm -rf "$root"
  install_base "$root"
  mkdir -p "$root"/{run,data,t42boot,etc/t42}
  echo "t42unit" >"$root/etc/hostname"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  install -m 755 "$unit_src/boot-init.sh" "$root/sbin/init"
  install -D -m 644 "$unit_src/unit-init-common.sh" "$root/t42boot/unit-init-common.sh"

  # t42-update where its boot script looks for it, the unpacker where the
  # build's settings say, the health script where busybox init runs it when
  # the build ships one, the firmware image whose digest opens the packages.
  local recover_script=$build/t42-update/S05t42-update-recover program unpacker firmware
  program=$(sed -n 's/^[[:space:]]*exec \([^ ]*\) recover.*$/\1/p' "$recover_script")
  [[ $program == /* ]] || die "$recover_script names no t42-update to run"
  install_program "$build/t42-update/t42-update" "$root" "${program#/}"
  unpacker=$(cache_value T42_UPDATE_UNPACKER)
  install_program "$build/updater/updater_t42vane" "$root" "${unpacker#/}"
  if [[ -f $build/t42-update/S99t42-update-health ]]; then
    install -D -m 755 "$build/t42-update/S99t42-update-health" "$root/etc/init.d/S99t42-update-health"
  fi
  firmware=$(cache_value UPDATER_PASSPHRASE_SOURCE)
  mkdir -p "$(dirname "$root$firmware")"
  cp "$sysroot/boot/vmlinuz-$kernel_version" "$root$firmware"
  install_modules "$root" softdog
  install_program "$build/tests/unit/t42_unit_rt_hog" "$root" t42boot/rt_hog
  install_mender_client "$root" || die "the boot cases need t42-update"

  step "making the boot cases' releases and packages"
  "$unit_src/boot_fixtures.sh" "$boot_dir/fixtures" "$root$firmware" \
    "$root$(cache_value T42_UPDATE_PUBKEY)" "$build/tests/unit/t42_unit_rt_hog" \
    "$repo/mender/t42vane-gen" qemu-arm -L "$sysroot" "$build/tools/t42tool/t42tool"
  cp "$boot_dir"/fixtures/*.dat "$boot_dir"/fixtures/*.sig "$boot_dir"/fixtures/*.mender "$root/t42boot/"
  cp -a "$boot_dir/fixtures/mender/." "$root/"
  printf 'T42_UPDATE=%s\nWATCHDOG_MARGIN=%d\n' "$program" "$watchdog_margin" >"$root/t42boot/boot.env"
  install_busybox_links "$root"

  # The old release, installed and committed as an image builder does.
  local t42=(qemu-arm -L "$sysroot" "$build/t42-update/t42-update" --root "$root")
  logged "$boot_dir/old-install.log" "${t42[@]}" install "$boot_dir/fixtures/old.tar" ||
    die "cannot install the old release into the boot cases' root"
  logged "$boot_dir/old-commit.log" "${t42[@]}" commit ||
    die "cannot commit the old release in the boot cases' root"
}

# The root as UBIFS in a UBI image for the flash's geometry (NOR: 1-byte
# writes, 128 KiB erase blocks; UBI's headers take 128 bytes of each), on a
# flash image of erased (0xff) bytes, beside an empty data volume; the root
# volume grows to the rest of the flash when UBI first attaches it. And the
# initramfs.
make_boot_images() {
  local leb=$((flash_erase - 128)) blocks=$(((flash_mib << 20) / flash_erase))
  mkfs.ubifs -r "$boot_dir/root" -m 1 -e "$leb" -c "$blocks" -o "$boot_dir/root.ubifs"
  cat >"$boot_dir/ubinize.cfg" <<EOF
[rootfs]
mode=ubi
image=$boot_dir/root.ubifs
vol_id=0
vol_type=dynamic
vol_name=rootfs
vol_flags=autoresize
[data]
mode=ubi
vol_id=1
vol_type=dynamic
vol_name=data
vol_size=${data_mib}MiB
EOF
  ubinize -o "$boot_dir/root.ubi" -m 1 -p "$flash_erase" "$boot_dir/ubinize.cfg" 2>/dev/null
  local size
  size=$(stat -c %s "$boot_dir/root.ubi")
  ((size <= flash_mib << 20)) || die "the boot root's image ($size bytes) exceeds the flash"
  # 0xff, then the image over it.
  head -c $((flash_mib << 20)) /dev/zero | tr '\0' '\377' >"$boot_dir/flash.img"
  dd if="$boot_dir/root.ubi" of="$boot_dir/flash.img" conv=notrunc status=none
  step "boot cases: root image $((size >> 10)) KiB on a flash of $flash_mib MiB"

  local initramfs=$boot_dir/initramfs
  rm -rf "$initramfs"
  install_base "$initramfs"
  install_program "$sysroot/usr/sbin/ubiattach" "$initramfs" usr/sbin/ubiattach
  install_modules "$initramfs" ubi ubifs deflate zstd
  install -D -m 644 "$boot_dir/t42flash.ko" "$initramfs/lib/modules/$kernel_version/extra/t42flash.ko"
  depmod -b "$initramfs" "$kernel_version"
  install_busybox_links "$initramfs"
  install -m 755 "$unit_src/boot-initramfs-init.sh" "$initramfs/init"
  install -m 644 "$unit_src/unit-init-common.sh" "$initramfs/unit-init-common.sh"
  (cd "$initramfs" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) \
    >"$boot_dir/initramfs.cpio"
}

make_boot_cases() {
  rm -rf "$boot_dir/cases" "$boot_results"
  mkdir -p "$boot_dir/cases"
  build_flash_module
  make_boot_root
  make_boot_images
}

# ---- One boot ------------------------------------------------------------------

# Boots the unit once on the case's flash, the console into
# $case_dir/boot-N.log: qemu runs until it ends by itself (a power-off, or
# any reset: -no-reboot), until the host cuts the power (CUT-TEXT on the
# console: qemu killed CUT-DELAY seconds later), or for at most
# boot_timeout seconds. Sets boots (the count) and outcome: poweroff,
# reboot (reboot(2)), sysrq (sysrq b), watchdog (softdog's reset), panic,
# cut, hung (the time ran out) or ended (none of these). The watchdog's
# action is the kernel's own reset, so qemu needs no -watchdog-action.
boot_unit() { # STEP [CUT-TEXT [CUT-DELAY]]
  local step=$1 cut_text=${2-} cut_delay=${3:-0}
  boots=$((boots + 1))
  log=$case_dir/boot-$boots.log
  local started=$SECONDS
  # highmem=off: the 32-bit kernel (no LPAE) reaches PCI memory only below 4 GiB.
  qemu-system-arm -M virt,highmem=off -m 256 -smp 1 -nic none -nographic -no-reboot \
    -kernel "$sysroot/boot/vmlinuz-$kernel_version" -initrd "$boot_dir/initramfs.cpio" \
    -append "console=ttyAMA0 quiet panic=-1 t42unit t42boot.step=$step" \
    -object "memory-backend-file,id=flash,size=${flash_mib}M,mem-path=$case_dir/flash.img,share=on" \
    -device ivshmem-plain,memdev=flash </dev/null >"$log" 2>&1 &
  local pid=$! ended=
  while kill -0 "$pid" 2>/dev/null; do
    if [[ -n $cut_text ]] && grep -q -- "$cut_text" "$log"; then
      sleep "$cut_delay"
      kill -9 "$pid" 2>/dev/null
      ended="cut"
      break
    fi
    if ((SECONDS - started >= boot_timeout)); then
      kill -9 "$pid" 2>/dev/null
      ended="hung"
      break
    fi
    sleep 0.1
  done
  wait "$pid" 2>/dev/null || true
  tr -d '\r' <"$log" >"$log.txt" && mv "$log.txt" "$log"
  boot_seconds[boots]=$((SECONDS - started))
  if [[ -n $ended ]]; then outcome=$ended
  elif grep -q 'softdog: Initiating system reboot' "$log"; then outcome=watchdog
  elif grep -q 'sysrq: Resetting' "$log"; then outcome=sysrq
  elif grep -q 'Kernel panic' "$log"; then outcome=panic
  elif grep -q 'reboot: Restarting system' "$log"; then outcome=reboot
  elif grep -q 'reboot: Power down' "$log"; then outcome=poweroff
  else outcome=ended
  fi
  outcomes[boots]=$outcome
}

# What the boot N said: the rest of its first line "T42BOOT KEY ...".
said() { # N KEY
  sed -n "s/^T42BOOT $2 //p" "$case_dir/boot-$1.log" | head -n 1
}
said_last() { sed -n "s/^T42BOOT $2 //p" "$case_dir/boot-$1.log" | tail -n 1; } # N KEY
said_line() { grep -q "^T42BOOT $2\$" "$case_dir/boot-$1.log"; } # N LINE

# A field of the state the boot N logged (WHEN boot or end), from
# status --json; empty when there is none.
state_field() { # N WHEN FILTER
  local json
  json=$(said "$1" "STATE $2")
  [[ $json == '{'* ]] || return 0
  jq -r "$3 // empty" <<<"$json" 2>/dev/null || true
}

# ---- Expectations ----------------------------------------------------------------

# The boot N ended as OUTCOME.
expect_outcome() { # N OUTCOME...
  local n=$1 want
  shift
  for want in "$@"; do [[ ${outcomes[n]} == "$want" ]] && return; done
  check_fail "boot $n ended by ${outcomes[n]}, expected $*$(boot_hint "$n")"
}

# Why a boot may have gone wrong: its first failed setup, apply or command.
boot_hint() { # N
  local line pattern
  for pattern in '^T42BOOT SETUP FAILED' '^T42BOOT APPLY status' '^T42BOOT RECOVER status [1-9]' \
                 '^T42BOOT HEALTH status [1-9]'; do
    line=$(grep -m 1 -e "$pattern" "$case_dir/boot-$1.log" | sed 's/^T42BOOT //')
    if [[ -n $line ]]; then
      printf ' (%s)' "$line"
      return
    fi
  done
}

# The boot N ran release VERSION: its etc/t42/release and its service.
expect_release() { # N VERSION
  local release service
  release=$(said "$1" "RELEASE boot")
  service=$(said "$1" SERVICE)
  [[ $release == "$2" ]] || check_fail "boot $1 found release '$release', expected '$2'"
  [[ -z $service || $service == "$2" ]] || check_fail "boot $1 ran the service of '$service', release '$release'"
  if [[ ${outcomes[$1]} == poweroff && -z $service ]]; then
    check_fail "boot $1 ran no service"
  fi
}

# The state that boot N logged (WHEN boot or end): STATE and BOOTS.
expect_state() { # N WHEN STATE [BOOTS]
  local state boots_counted
  state=$(state_field "$1" "$2" .state)
  if [[ -z $state ]]; then
    check_fail "boot $1 ($2): no state: $(said "$1" "STATE $2")"
    return
  fi
  [[ $state == "$3" ]] || check_fail "boot $1 ($2): state $state, expected $3"
  if [[ -n ${4-} ]]; then
    boots_counted=$(state_field "$1" "$2" .boots)
    [[ $boots_counted == "$4" ]] || check_fail "boot $1 ($2): $boots_counted boots counted, expected $4"
  fi
}

# How the unit ends after the last boot N: idle, on one whole release
# (t42-update verify), VERSION, powered off; the boot began on VERSION too.
expect_final() { # N VERSION
  expect_release "$1" "$2"
  expect_end "$1" "$2"
}

# How the boot N ends: idle, on one whole release (t42-update verify),
# VERSION, powered off.
expect_end() { # N VERSION
  expect_outcome "$1" poweroff
  expect_state "$1" end idle
  local version
  [[ $(said "$1" "RELEASE end") == "$2" ]] ||
    check_fail "boot $1 ended on release '$(said "$1" "RELEASE end")', expected '$2'"
  version=$(state_field "$1" end .release.version)
  [[ -z $version || $version == "$2" ]] || check_fail "status --json names release $version, expected $2"
  [[ $(said "$1" "VERIFY") == "status 0" ]] ||
    check_fail "boot $1: t42-update verify $(said "$1" VERIFY), expected status 0"
}

# The figures of a case's line: its boots, how each ended, its seconds.
case_figures() {
  local n list=
  for ((n = 1; n <= boots; n++)); do list+="${list:+, }${outcomes[n]} ${boot_seconds[n]}s"; done
  printf '%d boots: %s' "$boots" "$list"
}

# A fresh flash for the case NAME (its consoles in build/unit/boot/cases/NAME).
case_start() { # NAME
  check_begin "$1"
  case_dir=$boot_dir/cases/$1
  rm -rf "$case_dir"
  mkdir -p "$case_dir"
  cp "$boot_dir/flash.img" "$case_dir/flash.img"
  boots=0
  outcomes=()
  boot_seconds=()
}

case_end() { # [DETAIL]
  check_result "$(case_figures)${1:+; $1}"
  # A passed case's flash is of no more use; a failed one's stays for a look.
  [[ $check_verdict == FAIL ]] || rm -f "$case_dir/flash.img"
}

# Boots until the unit powers off (or max_boots, or a boot hangs).
boot_until_poweroff() {
  while ((boots < max_boots)) && [[ $outcome != poweroff && $outcome != hung ]]; do
    boot_unit boot
  done
}

# ---- The emulation's own checks --------------------------------------------------

# A file written and synced survives a reset (sysrq b, no unmount).
case_boot_flash_persists() {
  case_start boot_flash_persists
  boot_unit persist
  expect_outcome 1 sysrq
  boot_unit boot
  expect_outcome 2 poweroff
  local written id1 id2
  written=$(said 1 PERSIST) id1=$(said 1 BOOT) id2=$(said 2 BOOT)
  [[ -n $written ]] || check_fail "boot 1 wrote nothing"
  [[ ${id1%% *} != "${id2%% *}" ]] || check_fail "the two boots have one boot ID"
  [[ $(said 2 PERSISTED) == "$written" ]] ||
    check_fail "boot 2 found '$(said 2 PERSISTED)' where boot 1 wrote '$written'"
  case_end
}

# A power cut while files are being rewritten and synced: the next boot
# mounts UBIFS (which recovers its journal) and every file synced before the
# cut holds what was synced; only the file being written may differ.
case_boot_flash_powercut() {
  case_start boot_flash_powercut
  # 16 rewrites (every file written once), then the cut at a random instant
  # of the next quarter second.
  boot_unit fill '^T42BOOT FILLED 15 ' "0.$((RANDOM % 25 + 1))"
  local cut_after
  cut_after=$(grep -c '^T42BOOT FILLED ' "$case_dir/boot-1.log")
  expect_outcome 1 cut
  boot_unit files
  expect_outcome 2 poweroff
  # The last content synced of each file, and the one under way at the cut.
  local -A synced=()
  local file sum last=-1
  while read -r _ _ file sum; do synced[$file]=$sum last=$file; done \
    < <(grep '^T42BOOT FILLED ' "$case_dir/boot-1.log")
  local in_flight=$(((last + 1) % 16)) checked=0
  for file in "${!synced[@]}"; do
    ((file == in_flight)) && continue
    sum=$(said 2 "FILE $file")
    [[ $sum == "${synced[$file]}" ]] || check_fail "file $file holds ${sum:-nothing}, synced ${synced[$file]}"
    checked=$((checked + 1))
  done
  ((checked > 0)) || check_fail "no file was synced before the cut"
  local recovered
  recovered=$(grep -c '^T42BOOT UBIFS.*recover' "$case_dir/boot-2.log" || true)
  ((recovered > 0)) || check_fail "UBIFS said nothing of a recovery after the cut"
  case_end "cut after $cut_after syncs, $checked files intact, $recovered UBIFS recovery lines"
}

# A hang of user space: softdog, no longer fed, resets the unit within its
# margin; fed, it does not (the next boot waits past the margin).
case_boot_watchdog_reset() {
  case_start boot_watchdog_reset
  boot_unit hang
  expect_outcome 1 watchdog
  # The reset comes a margin after the feeder's last write, which was at
  # most its interval (2 s) before the hang.
  local hang reset waited=
  hang=$(said 1 "HANG at") hang=${hang% s}
  reset=$(sed -n 's/^\[ *\([0-9.]*\)\] softdog: Initiating system reboot.*/\1/p' "$case_dir/boot-1.log")
  if [[ -z $hang ]]; then
    check_fail "boot 1 did not hang"
  elif [[ -n $reset ]]; then
    waited=$(awk -v a="$hang" -v b="$reset" 'BEGIN { printf "%.1f", b - a }')
    awk -v w="$waited" -v m="$watchdog_margin" 'BEGIN { exit !(w >= m - 2.5 && w <= m + 2) }' ||
      check_fail "softdog reset the unit ${waited} s after the hang, its margin is $watchdog_margin s"
  fi
  boot_unit idle
  expect_outcome 2 poweroff
  [[ $(said 2 IDLE) == "$((watchdog_margin + 5)) s" ]] || check_fail "boot 2 did not wait past the margin"
  case_end "reset ${waited:-?} s after the hang"
}

# ---- t42-update's cases ------------------------------------------------------------

# Boot 1: the old release, idle; applies the package NAME with --reboot,
# which must reset the unit.
apply_and_reboot() { # NAME
  boot_unit "apply:$1"
  expect_release 1 1.0
  expect_outcome 1 reboot
}

# A healthy release: the boot after apply --reboot counts it, its health
# check passes and commits it; the unit stays on it.
case_boot_healthy_commit() {
  case_start boot_healthy_commit
  apply_and_reboot healthy
  if check_ok; then
    boot_until_poweroff
    expect_release 2 2.0+healthy
    expect_state 2 boot uncommitted 1
    [[ $(said 2 HEALTH) == "status 0" ]] || check_fail "boot 2: health check $(said 2 HEALTH)"
    expect_final 2 2.0+healthy
    ((boots == 2)) || check_fail "$boots boots, expected 2"
  fi
  case_end
}

# An unhealthy release: its health check fails, commit --if-healthy rolls it
# back and resets the unit; the old release runs after that boot.
case_boot_unhealthy_rollback() {
  case_start boot_unhealthy_rollback
  apply_and_reboot unhealthy
  if check_ok; then
    boot_until_poweroff
    expect_release 2 2.0+unhealthy
    expect_state 2 boot uncommitted 1
    expect_outcome 2 reboot
    expect_final "$boots" 1.0
    ((boots == 3)) || check_fail "$boots boots, expected 3"
  fi
  case_end
}

# A release that ends every boot before its health check, by OUTCOME (its
# boot script resets the unit, or hangs it for the watchdog): boot-attempts
# boots are counted, then the boot-time recover rolls it back before any
# service or boot script, and the old release runs.
rolled_back_at_boot() { # OUTCOME
  local n
  for ((n = 2; n <= boot_attempts + 1 && n <= boots; n++)); do
    expect_release "$n" "$release"
    expect_state "$n" boot uncommitted $((n - 1))
    expect_outcome "$n" "$1"
  done
  n=$((boot_attempts + 2))
  if ((boots < n)); then
    check_fail "$boots boots, the rollback expected at boot $n"
    return
  fi
  said_line "$n" "BOOT SCRIPT" && check_fail "boot $n ran the release's boot script"
  [[ $(said "$n" RECOVER) == "status 0" ]] || check_fail "boot $n: recover --boot $(said "$n" RECOVER)"
  [[ $(said "$n" KLOG) == "t42-update: recovered: the uncommitted release was rolled back after"* ]] ||
    check_fail "boot $n: the kernel log does not say that recover rolled the release back"
  expect_state "$n" boot idle
  expect_final "$n" 1.0
  ((boots == n)) || check_fail "$boots boots, expected $n"
}

case_boot_loop_rollback() {
  case_start boot_loop_rollback
  apply_and_reboot loop
  if check_ok; then
    boot_until_poweroff
    release=2.0+loop
    rolled_back_at_boot sysrq
  fi
  case_end
}

case_boot_hang_watchdog() {
  case_start boot_hang_watchdog
  apply_and_reboot hang
  if check_ok; then
    boot_until_poweroff
    release=2.0+hang
    rolled_back_at_boot watchdog
  fi
  case_end
}

# The power cut in the health window: qemu killed a second into a health
# check that takes 4 s. The next boot counts the release's second boot,
# checks it again and commits it: one whole release, the new one.
case_boot_powercut_health() {
  case_start boot_powercut_health
  apply_and_reboot slowcheck
  if check_ok; then
    boot_unit boot '^T42BOOT HEALTH CHECK slow' 1
    expect_outcome 2 cut
    expect_release 2 2.0+slowcheck
    boot_until_poweroff
    expect_state 3 boot uncommitted 2
    expect_final "$boots" 2.0+slowcheck
    ((boots == 3)) || check_fail "$boots boots, expected 3"
  fi
  case_end
}

# ---- The Mender client across a reboot ------------------------------------------------

# The client's output in the boot N for WHAT (install, commit, verify-reboot)
# holds TEXT.
expect_mender_said() { # N WHAT TEXT
  sed -n "s/^T42BOOT MENDER $2 //p" "$case_dir/boot-$1.log" | grep -qF -- "$3" ||
    check_fail "boot $1: mender $2 did not say '$3'"
}

# Boot 1: the old release, idle; mender install of the artifact NAME, made by
# t42vane-gen --reboot. The Update Module installs the release, uncommitted,
# and answers NeedsArtifactReboot "Automatic" (the client: "Module needs host
# reboot"); the client says that a reboot is needed and exits with 4
# (--reboot-exit-code), the installed artifact still the factory's; the
# unit reboots.
mender_install_and_reboot() { # NAME
  boot_unit "mender-install:$1"
  expect_release 1 1.0
  expect_outcome 1 reboot
  local status
  status=$(said 1 "MENDER install status")
  [[ $status == 4 ]] || check_fail "boot 1: mender install exit status ${status:-none}, expected 4 (a reboot is needed)"
  expect_mender_said 1 install 't42vane: t42-update apply --no-commit'
  expect_mender_said 1 install 't42vane NeedsArtifactReboot'
  expect_mender_said 1 install 'Module needs host reboot'
  expect_mender_said 1 install 'At least one payload requested a reboot of the device it updated.'
  [[ $(said 1 "MENDER ARTIFACT") == factory ]] ||
    check_fail "boot 1: mender show-artifact '$(said 1 "MENDER ARTIFACT")' before the commit, expected factory"
}

# A healthy release: boot 2 counts its first boot; once its service runs, the
# module's ArtifactVerifyReboot passes and mender commit commits it through
# the module's ArtifactCommit and t42-update commit (before the unit's health
# check, which then finds nothing to decide); the client names the new
# artifact: 2 boots.
case_mender_reboot() {
  case_start mender_reboot
  mender_install_and_reboot reboot_healthy
  if check_ok; then
    boot_unit mender-commit
    expect_release 2 2.0+healthy
    expect_state 2 boot uncommitted 1
    [[ $(said 2 "MENDER verify-reboot status") == 0 ]] ||
      check_fail "boot 2: ArtifactVerifyReboot status $(said 2 "MENDER verify-reboot status"), expected 0"
    [[ $(said 2 "MENDER commit status") == 0 ]] ||
      check_fail "boot 2: mender commit exit status $(said 2 "MENDER commit status"), expected 0"
    expect_mender_said 2 commit 't42vane ArtifactCommit'
    expect_mender_said 2 commit 't42-update: release committed'
    [[ $(said 2 "MENDER ARTIFACT") == boot-reboot-healthy ]] ||
      check_fail "boot 2: mender show-artifact '$(said 2 "MENDER ARTIFACT")', expected boot-reboot-healthy"
    expect_final 2 2.0+healthy
    ((boots == 2)) || check_fail "$boots boots, expected 2"
  fi
  case_end
}

# A release whose health check fails: boot 2 counts it, the unit's health
# check rolls it back and resets; at boot 3 the old release runs, the
# module's ArtifactVerifyReboot fails, so does mender commit (not "nothing
# to commit": the client still has its record), and the client keeps the
# factory's artifact: 3 boots.
case_mender_reboot_unhealthy() {
  case_start mender_reboot_unhealthy
  mender_install_and_reboot reboot_unhealthy
  if check_ok; then
    boot_unit boot
    expect_release 2 2.0+unhealthy
    expect_state 2 boot uncommitted 1
    expect_outcome 2 reboot
    boot_unit mender-commit
    expect_state 3 boot idle
    local status
    status=$(said 3 "MENDER verify-reboot status")
    [[ $status == [1-9]* ]] ||
      check_fail "boot 3: ArtifactVerifyReboot status ${status:-none}, expected a failure"
    status=$(said 3 "MENDER commit status")
    [[ $status == [1-9]* && $status != 2 ]] ||
      check_fail "boot 3: mender commit exit status ${status:-none}, expected a failure (not 2, nothing to commit)"
    [[ $(said 3 "MENDER ARTIFACT") == factory ]] ||
      check_fail "boot 3: mender show-artifact '$(said 3 "MENDER ARTIFACT")', expected factory"
    expect_final 3 1.0
    ((boots == 3)) || check_fail "$boots boots, expected 3"
  fi
  case_end
}

# ---- The Mender client and a power cut ---------------------------------------------

# Boot 1: the old release, idle; mender install of powercut.mender (no
# reboot needed), and the power cut as soon as boot-init.sh's watcher sees
# the install's journal in place: past t42-update's commit point, in its
# switch or in what apply, the module and the client do after it, but before
# the client's install ends (it would print its exit status). The client
# keeps no record of that install; the module's, written and synced before
# apply started, must be on the flash. Boot 2: recover --boot completes the
# install, uncommitted; mender install of the same artifact again takes the
# release over without applying it again, and mender END (commit or
# rollback) ends it, the module's Cleanup removing the record: the new
# release committed (the client names the artifact), or the old one back (the
# factory's artifact); 2 boots.
mender_powercut_case() { # NAME END
  local end=$2 release artifact
  case_start "$1"
  if [[ $end == commit ]]; then release=2.0+healthy artifact=boot-powercut
  else release=1.0 artifact=factory
  fi
  boot_unit mender-install-cut:powercut '^T42BOOT COMMIT POINT passed'
  expect_outcome 1 cut
  expect_release 1 1.0
  [[ -z $(said 1 "MENDER install status") ]] ||
    check_fail "boot 1: the client's install ended before the cut (status $(said 1 "MENDER install status"))"
  local where=
  if check_ok; then
    boot_unit "mender-again:powercut:$end"
    [[ $(said 2 RECOVER) == "status 0" ]] || check_fail "boot 2: recover --boot $(said 2 RECOVER)"
    expect_state 2 boot uncommitted
    expect_release 2 2.0+healthy
    said_line 2 "RECORD before artifact=boot-powercut" ||
      check_fail "boot 2: the module's record of the deployment is lost: $(said 2 "RECORD before")"
    [[ $(said 2 "MENDER again status") == 0 ]] ||
      check_fail "boot 2: mender install again: exit status $(said 2 "MENDER again status"), expected 0"
    expect_mender_said 2 again \
      't42vane: the release of this artifact is installed already, uncommitted: taking it over'
    ! grep -qF 't42vane: t42-update apply' "$case_dir/boot-2.log" ||
      check_fail "boot 2: the module applied the package again"
    [[ $(said 2 "MENDER $end status") == 0 ]] ||
      check_fail "boot 2: mender $end: exit status $(said 2 "MENDER $end status"), expected 0"
    [[ $(said_last 2 "MENDER ARTIFACT") == "$artifact" ]] ||
      check_fail "boot 2: mender show-artifact '$(said_last 2 "MENDER ARTIFACT")', expected $artifact"
    said_line 2 "RECORD after none" || check_fail "boot 2: the module's record stays after the $end"
    expect_end 2 "$release"
    ((boots == 2)) || check_fail "$boots boots, expected 2"
    # Where the cut fell: recover completes a switch that was cut; the
    # module notes the release once apply has ended.
    if [[ $(said 2 KLOG) == *"interrupted install was completed"* ]]; then where="cut in the switch"
    else where="cut after the switch"
    fi
    if [[ -n $(said 2 "RECORD before release=") ]]; then
      where+=", after the module noted the release"
    else
      where+=", before the module noted the release"
    fi
  fi
  case_end "$where"
}

case_mender_powercut() { mender_powercut_case mender_powercut commit; }
case_mender_powercut_rollback() { mender_powercut_case mender_powercut_rollback rollback; }

# Runs the boot checks (all, or the one run.sh's --only names) into
# build/unit/boot/results.txt (report.sh shows them). The
# cases run side by side, boot_jobs at a time, each qemu on one processor:
# half the machine's, at least 2 (the host mostly waits) and at most 4.
boot_jobs=$(($(nproc) / 2))
((boot_jobs >= 2)) || boot_jobs=2
((boot_jobs <= 4)) || boot_jobs=4

run_boot_cases() {
  local name
  # The cases judge with the shell harness, in a subshell of their own: its
  # functions stay out of run.sh's.
  (
    # shellcheck source=SCRIPTDIR/../support/check.sh
    . "$repo/tests/support/check.sh"
    check_tag=T42CHECK
    for name in "${boot_checks[@]}"; do
      [[ -z $only || $only == "$name" ]] || continue
      while (($(jobs -rp | wc -l) >= boot_jobs)); do wait -n || true; done
      "case_$name" >"$boot_dir/cases/$name.line" 2>&1 &
    done
    wait
  )
  for name in "${boot_checks[@]}"; do
    [[ ! -f $boot_dir/cases/$name.line ]] || cat "$boot_dir/cases/$name.line"
  done >"$boot_results"
}
