# What the scripts share; sourced from the project's root.
#
# The tool's two texts, as the tests spell them (tests/texts.hpp): the one it
# looks for by default, and the one it writes.
hex=$(sed -n 's/^inline const std::string hex_digit = "\([^"]*\)";$/\1/p' tests/texts.hpp)
word=$(sed -n 's/^inline const std::string word_run = "\([^"]*\)";$/\1/p' tests/texts.hpp)
[ ${#hex} -eq 32 ] && [ ${#word} -eq 32 ] || { echo "scripts/lib.sh: no texts in tests/texts.hpp" >&2; exit 1; }

# device_fact PRESET NAME: one fact of a device build from its device.sh
# (device, app_abi, file_says ...).
device_fact() {
  (. "build/$1/device.sh" && printf '%s\n' "${!2}")
}

# What the scripts fetch and install for themselves, kept between runs and
# clones as apt keeps its packages: Debian's kernels for the guests, and the
# minimal Debian in which the README's first command is run.
cache=${XDG_CACHE_HOME:-~/.cache}/markpatch

# What the test command needs, from Debian's packages: a fresh minimal Debian
# has none of them (scripts/test proves the list there, in its fresh-root
# stage). needed_commands are programs that its stages and suites start,
# beyond a minimal Debian's, which that stage looks for once the list is
# installed; what each configure needs, the configures there show.
needed=(cmake g++ make pkgconf googletest libbenchmark-dev g++-arm-linux-gnueabi g++-aarch64-linux-gnu g++-i686-linux-gnu
        musl-dev musl-dev:armel musl-dev:arm64 musl-dev:i386 qemu-user file
        clang llvm libclang-rt-dev clang-tidy cppcheck valgrind groff-base dpkg-dev lintian mount git libfuse3-dev
        qemu-system-arm qemu-system-x86 device-tree-compiler fdisk e2fsprogs fuse2fs dosfstools mtools cpio kmod xz-utils
        debootstrap)
foreign=(armel arm64 i386)
needed_commands=(cmake g++ make pkg-config git arm-linux-gnueabi-g++ aarch64-linux-gnu-g++ i686-linux-gnu-g++
                 qemu-arm qemu-aarch64 qemu-i386 qemu-x86_64 qemu-system-arm qemu-system-aarch64 qemu-system-x86_64
                 clang++ llvm-ar clang-tidy cppcheck valgrind groff file dpkg-deb dpkg-shlibdeps lintian mount
                 ctest cpack readelf objdump strip zcat
                 flock chroot mkfs.ext4 fuse2fs debugfs sfdisk mkfs.vfat mcopy fdtput cpio gzip xz depmod perl debootstrap)
install_needed() {
  local missing=() package
  for package in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing ${missing[*]}"
    # The devices' C library comes from Debian's packages for their architectures.
    local arch
    for arch in "${foreign[@]}"; do
      dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    done
    apt-get update -qq
    # The list alone, whatever apt is set to add: so the list is what the
    # fresh-root stage proves.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing: ${missing[*]}; install them with:" \
      "$(printf 'sudo dpkg --add-architecture %s && ' "${foreign[@]}")sudo apt-get update &&" \
      "sudo apt-get install ${missing[*]}"
    return 1
  fi
}
