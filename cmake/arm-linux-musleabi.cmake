# Cross build for 32-bit ARM devices: ARM EABI, soft-float, ARMv5TE, the
# oldest instruction set and ABI that the target devices have, with Debian's
# arm-linux-gnueabi cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
# Position-dependent code: a static executable is loaded where it was linked,
# and code made to run anywhere (Debian's compiler makes it by default) spends
# instructions on every table it looks up.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -fno-pie")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft -fno-pie")
# Static: a static ELF needs no loader or library from the device.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")

# The tool's C library is musl (Debian's musl-dev:armel), not the compiler's
# glibc. The devices run Linux 2.6.29 to 2.6.35, and this glibc is built for
# 3.2 and later: its fstat asks for statx, then for fstatat64 with
# AT_EMPTY_PATH, and those kernels answer ENOSYS and EINVAL, so every file
# would be refused. musl falls back to the calls they have (fstat64), and a
# static binary of it owes only musl's MIT notice, which the package ships.
#
# The C++ headers stay the compiler's: the tool takes only templates from
# them (<algorithm>, <bit>) and no code from its library. They are configured
# for glibc, which takes three steps:
# - -nostdinc drops every default include directory; they come back in the
#   compiler's own order with musl's headers in glibc's place: the C++
#   headers first (their <cstdio> and the like include_next the C header
#   behind them), then musl's, then the compiler's own (<stdarg.h> ...).
# - __GLIBC_PREREQ, which the C++ headers test in #if, says "not glibc".
# - musl's gcc driver file links musl's start files and libc.a in place
#   of glibc's; nothing throws, so without exceptions no unwinder is
#   linked.
# The tests' own programs (GoogleTest needs the C++ library, which is built
# for glibc) stay on glibc; they only ever run under qemu. The end-to-end
# tests run the tool itself.
set(musl_include /usr/include/arm-linux-musleabi)
set(musl_driver_file /usr/lib/arm-linux-musleabi/musl-gcc.specs)
if(NOT EXISTS ${musl_include}/stdio.h OR NOT EXISTS ${musl_driver_file})
  message(FATAL_ERROR "musl for armel is missing: dpkg --add-architecture armel && apt-get update && "
                      "apt-get install musl-dev:armel")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null ERROR_VARIABLE search OUTPUT_QUIET
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\n [^\n]*/c\\+\\+/[^\n]*" cxx_include "${search}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE compiler_include
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(MARKPATCH_DEVICE_COMPILE_OPTIONS -nostdinc)
foreach(dir IN LISTS cxx_include ITEMS ${musl_include} ${compiler_include})
  string(STRIP "${dir}" dir)
  # SHELL: keeps each -isystem with its directory, which target options would merge.
  list(APPEND MARKPATCH_DEVICE_COMPILE_OPTIONS "SHELL:-isystem ${dir}")
endforeach()
list(APPEND MARKPATCH_DEVICE_COMPILE_OPTIONS "-D__GLIBC_PREREQ(major,minor)=0" -fno-exceptions -fno-rtti)
set(MARKPATCH_DEVICE_LINK_OPTIONS -specs=${musl_driver_file})
# Where musl's licence notice is, for the package.
set(MARKPATCH_DEVICE_LIBC_NOTICE /usr/share/doc/musl-dev/copyright)

# The kernel here has no handler for ARM binaries: run them through qemu, on
# an ARM926 (ARMv5TEJ) core, where any newer instruction would fault.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
