# shellcheck shell=bash
# Making a guest tree (the root file system, the initramfs) from the sysroot:
# the base folders, the loader and busybox, programs with the shared
# libraries they need, kernel modules with theirs. Sourced by run.sh; uses
# lib.sh's die and sysroot, and packages.sh's kernel_version.
# shellcheck disable=SC2154 # lib.sh and packages.sh set the variables it uses

# ELF dependencies: copies the shared libraries that FILE needs (recursively)
# from the sysroot into the tree DEST, at the same paths.
copy_libraries() {
  local file=$1 dest=$2 lib path dir
  while read -r lib; do
    for dir in lib/arm-linux-gnueabihf usr/lib/arm-linux-gnueabihf lib usr/lib; do
      path=$dir/$lib
      [[ -e $sysroot/$path ]] || continue
      if [[ ! -e $dest/$path ]]; then
        mkdir -p "$dest/$dir"
        cp -a "$sysroot/$path" "$dest/$path"
        [[ -L $sysroot/$path ]] && cp -a "$sysroot/$dir/$(readlink "$sysroot/$path")" "$dest/$dir/"
        copy_libraries "$sysroot/$path" "$dest"
      fi
      continue 2
    done
    die "$(basename "$file") needs $lib, which no package provides"
  done < <(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
}

# The folders, the loader and busybox.
install_base() {
  local dest=$1
  mkdir -p "$dest"/{bin,sbin,usr/bin,usr/sbin,lib/arm-linux-gnueabihf,dev,proc,sys,tmp,root,etc}
  cp -a "$sysroot/lib/ld-linux-armhf.so.3" "$dest/lib/"
  cp -a "$sysroot/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" "$dest/lib/arm-linux-gnueabihf/"
  cp "$sysroot/bin/busybox" "$dest/bin/busybox"
}

# A link to busybox for each of its applets that no real program stands for.
install_busybox_links() {
  local dest=$1 applet
  while read -r applet; do
    [[ -e $dest/$applet || -L $dest/$applet ]] || ln -s /bin/busybox "$dest/$applet"
  done < <(qemu-arm "$sysroot/bin/busybox" --list-full)
}

is_elf() { [[ $(od -An -tx1 -N4 "$1") == " 7f 45 4c 46" ]]; }

install_program() { # FILE DEST-TREE PATH-IN-TREE
  mkdir -p "$(dirname "$2/$3")"
  cp "$1" "$2/$3"
  if is_elf "$1"; then copy_libraries "$1" "$2"; fi
}

# Copies a module and the modules it depends on into the tree DEST.
copy_module() {
  local dest=$1 name=$2 file dep
  file=$(find "$sysroot/lib/modules/$kernel_version/kernel" -name "$name.ko" | head -n 1)
  [[ -n $file ]] || die "no module $name in the kernel package"
  [[ -f $dest/${file#"$sysroot"/} ]] && return 0
  mkdir -p "$(dirname "$dest/${file#"$sysroot"/}")"
  cp "$file" "$dest/${file#"$sysroot"/}"
  for dep in $(modinfo -F depends "$file" | tr ',' ' '); do
    copy_module "$dest" "$dep"
  done
}

# The named modules and their dependencies, with a modules.dep of their own.
install_modules() {
  local dest=$1 name
  shift
  local modules=$sysroot/lib/modules/$kernel_version
  mkdir -p "$dest/lib/modules/$kernel_version"
  cp "$modules/modules.builtin" "$modules/modules.builtin.modinfo" "$modules/modules.order" \
    "$dest/lib/modules/$kernel_version/"
  for name in "$@"; do
    copy_module "$dest" "$name"
  done
  depmod -b "$dest" "$kernel_version"
}

# The path of a kernel module (.ko) in the sysroot that the unit's kernel
# does not have built in and that needs no other module.
spare_module() { # NAME
  local modules=$sysroot/lib/modules/$kernel_version file
  file=$(find "$modules/kernel" -name "$1.ko" | head -n 1)
  [[ -n $file ]] || die "no module $1 in the kernel package"
  ! grep -q "/$1.ko\$" "$modules/modules.builtin" || die "$1 is built into the kernel"
  [[ -z $(modinfo -F depends "$file") ]] || die "$1 needs other modules"
  printf '%s\n' "$file"
}
