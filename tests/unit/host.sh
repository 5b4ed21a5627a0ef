# shellcheck shell=bash
# The host's side of the unit: the tools that make and boot its images, the
# armhf build, and the static build of the two unit programs. Sourced by
# run.sh; uses lib.sh's step, die, logged and paths, and run.sh's build.
# shellcheck disable=SC2154 # lib.sh and run.sh set the variables it uses

# ---- Host tools ------------------------------------------------------------

install_host_tools() {
  # The project's own packages (cross compiler, qemu-user, armhf OpenSSL)
  # and the tools that make and boot the unit's images; make and libelf for
  # the kernel headers' build tools (boot_cases.sh's flash driver).
  "$repo/scripts/deps.sh" qemu-system-arm cpio mtd-utils kmod binutils make libelf1
}

# ---- The armhf build ---------------------------------------------------------

build_armhf() {
  if [[ ! -f $build/CMakeCache.txt ]]; then
    [[ $build == "$repo/build/armhf" ]] || die "no armhf build in $build"
    step "configuring the armhf build"
    (cd "$repo" && cmake --preset armhf)
  fi
  step "building $build"
  cmake --build "$build" -j 2
}

# ---- The static unit programs ------------------------------------------------

# updater_t42vane and modeltag linked statically (T42_STATIC_UNIT), in a
# second armhf build of these two programs alone with the first one's
# settings of the unpacker.
build_static_unit() {
  local -a settings
  mapfile -t settings < <(sed -n 's/^\(UPDATER_[A-Z_]*:[A-Z]*=.*\)$/-D\1/p' "$build/CMakeCache.txt")
  local log=$work/armhf-static.log
  logged "$log" cmake -S "$repo" -B "$static" --toolchain "$repo/cmake/toolchains/armhf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DT42_STATIC_UNIT=ON -DT42_BUILD_TESTS=OFF "${settings[@]}" ||
    die "cannot configure the static unit programs"
  logged "$log" cmake --build "$static" -j 2 --target updater_t42vane modeltag ||
    die "cannot build the static unit programs"
}
