# shellcheck shell=bash
# The guest's images: the root file system as UBIFS in a UBI image made for
# the simulated NAND (build/unit/rootfs.ubi), and the initramfs that writes
# it to the NAND at boot (build/unit/initramfs.cpio). Sourced by run.sh;
# uses lib.sh's paths and tree.sh's helpers.
# shellcheck disable=SC2154 # lib.sh sets the paths it uses

# NAND geometry of the simulated chip (2 KiB pages, 128 KiB erase blocks,
# 512-byte subpages, 256 MiB): the images are made to fit it. Its first 192
# MiB (mtd0) hold / and /data, the rest (mtd1) the power-cut check's own UBI
# device, so that its emulated power cuts leave / alone.
nand_ids="first_id_byte=0x2c second_id_byte=0xda third_id_byte=0x90 fourth_id_byte=0x95"
nand_parts="parts=1536" # erase blocks of mtd0
page_size=2048
peb_size=131072
subpage_size=512
leb_size=$((peb_size - page_size)) # EC and VID headers share the first page
root_volume_mib=112

# ---- The root image ----------------------------------------------------------

make_root_image() {
  local leb_count=$(((root_volume_mib << 20) / leb_size))
  mkfs.ubifs -r "$rootfs" -m "$page_size" -e "$leb_size" -c "$leb_count" -U \
    -o "$work/rootfs.ubifs"
  cat >"$work/ubinize.cfg" <<EOF
[rootfs]
mode=ubi
image=$work/rootfs.ubifs
vol_id=0
vol_size=${root_volume_mib}MiB
vol_type=dynamic
vol_name=rootfs
EOF
  ubinize -o "$work/rootfs.ubi" -m "$page_size" -p "$peb_size" -s "$subpage_size" \
    "$work/ubinize.cfg"
}

# ---- The initramfs -------------------------------------------------------------

make_initramfs() {
  rm -rf "$initramfs"
  install_base "$initramfs"
  local tool
  for tool in ubiformat ubiattach ubimkvol; do
    install_program "$sysroot/usr/sbin/$tool" "$initramfs" "usr/sbin/$tool"
  done
  # nandsim for the flash, UBI and UBIFS; UBIFS asks the crypto layer for its
  # deflate and zstd compressors when it starts, so those come too.
  install_modules "$initramfs" nandsim ubi ubifs deflate zstd
  install_busybox_links "$initramfs"
  install -m 755 "$unit_src/initramfs-init.sh" "$initramfs/init"
  install -m 644 "$unit_src/unit-init-common.sh" "$initramfs/unit-init-common.sh"
  printf '%s %s\n' "$nand_ids" "$nand_parts" >"$initramfs/nandsim.params"
  cp "$work/rootfs.ubi" "$initramfs/rootfs.ubi"
  (cd "$initramfs" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc --quiet) \
    >"$work/initramfs.cpio"
}
