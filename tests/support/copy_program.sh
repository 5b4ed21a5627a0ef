# shellcheck shell=bash
# Sourced by the scripts that build a scratch root for a chroot on this
# machine: copy_program ROOT FILE PATH-IN-ROOT copies a program there, with
# every shared library it needs (as ldd lists them) at the same paths.
copy_program() {
  local root=$1 file=$2 path=$3 lib
  mkdir -p "$root$(dirname "$path")"
  cp -L "$file" "$root$path"
  for lib in $(ldd "$file" | grep -o '/[^ ]*'); do
    [[ -e $root$lib ]] || { mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"; }
  done
}
