# What the scripts share; sourced from the project's root.
#
# The tool's two texts, as the tests spell them (tests/texts.hpp): the one it
# looks for by default, and the one it writes.
hex=$(sed -n 's/^inline const std::string hex_digit = "\([^"]*\)";$/\1/p' tests/texts.hpp)
word=$(sed -n 's/^inline const std::string word_run = "\([^"]*\)";$/\1/p' tests/texts.hpp)
[ ${#hex} -eq 32 ] && [ ${#word} -eq 32 ] || { echo "scripts/lib.sh: no texts in tests/texts.hpp" >&2; exit 1; }

# device_run PRESET COMMAND...: COMMAND (a device build of the tool and its
# arguments) run as on the build's oldest kernel: under its emulator, in the
# old-kernel shim, on the baseline core, and on armeabi with the check that
# stops what an ARMv5TE core lacks; the same command line as the build's
# tests use (build/PRESET/device.sh, written by tests/CMakeLists.txt).
device_run() {
  local preset=$1
  shift
  (. "build/$preset/device.sh" && "${old_kernel_run[@]}" "$@")
}

# device_fact PRESET NAME: one fact of a device build from its device.sh
# (device, app_abi, file_says ...).
device_fact() {
  (. "build/$1/device.sh" && printf '%s\n' "${!2}")
}

# What the scripts fetch and install for themselves, kept between runs and
# clones as apt keeps its packages: Debian's kernels for the guests, and the
# minimal Debian in which the README's first command is run.
cache=${XDG_CACHE_HOME:-~/.cache}/markpatch
