# Cross build of the static device binary, for the target that the preset
# names in MARKPATCH_DEVICE:
#   armv5te  armeabi devices: 32-bit ARM EABI, soft-float, ARMv5TE, the
#            oldest instruction set and ABI of the platform's ARM devices
#   aarch64  arm64-v8a devices: ARMv8.0-A
#   i686     x86 devices: what Debian's i686 compiler emits by default
#   x86_64   x86_64 devices: the x86-64 baseline
# Each is tested under qemu-user on the oldest CPU model that qemu has for
# its baseline, where a newer instruction faults. Each entry below holds all
# that the build and its tests know of the device: its compilers and flags,
# its emulator; what the binary must be (file_says, elf_says); its oldest
# kernel, which the old-kernel shim plays (old_kernel, and the last system
# call that it has: the cross compiler's kernel headers, asm/unistd.h, number
# every call in the order that it came, so the first past old_kernel_last
# came in the next release); and its ABI in the table of the app system-call
# filter, tests/app_syscalls.txt (app_abi); and the name that Termux, the
# terminal app, gives its architecture (termux_arch), which its dpkg takes
# and no other. tests/CMakeLists.txt hands what
# scripts need of it to them in build/PRESET/device.sh. Every build's
# stripped binary is at most size_limit bytes, which the test command checks.
set(size_limit 65536)
set(MARKPATCH_DEVICE "" CACHE STRING "The device target: armv5te, aarch64, i686 or x86_64")
# try_compile re-reads this file in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARKPATCH_DEVICE)

set(CMAKE_SYSTEM_NAME Linux)
if(MARKPATCH_DEVICE STREQUAL "armv5te")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(triplet arm-linux-gnueabi)
  set(musl arm-linux-musleabi)
  set(target_flags "-march=armv5te -mfloat-abi=soft")
  # ARM926EJ-S, an ARMv5TEJ core.
  set(MARKPATCH_DEVICE_EMULATOR qemu-arm -cpu arm926)
  # Optimised a unit at a time: taking the matcher into the block loop saves
  # this core 0.01 instructions a byte of random data and costs it 0.19 on
  # the dearest contents (bench/README.md).
  set(MARKPATCH_DEVICE_IPO OFF)
  # A static 32-bit ARM EABI5 ELF, soft-float, for ARMv5TE.
  set(file_says "^ELF 32-bit LSB executable, ARM, EABI5 .*statically linked")
  set(elf_says [=[readelf -h "$1" | grep -q 'soft-float ABI' && readelf -A "$1" | grep -q 'Tag_CPU_arch: v5TE']=])
  # Linux 2.6.35: up to recvmmsg (365); accept4 (366) came in 2.6.36.
  set(old_kernel 2.6.35)
  set(old_kernel_last 365)
  # fstatat64, which took AT_EMPTY_PATH from 2.6.39 on.
  set(old_kernel_empty_path_call 327)
  set(app_abi arm)
  set(termux_arch arm)
elseif(MARKPATCH_DEVICE STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triplet aarch64-linux-gnu)
  set(musl aarch64-linux-musl)
  set(target_flags "-march=armv8-a")
  # Cortex-A53, an ARMv8.0-A core.
  set(MARKPATCH_DEVICE_EMULATOR qemu-aarch64 -cpu cortex-a53)
  set(file_says "^ELF 64-bit LSB executable, ARM aarch64, .*statically linked")
  set(elf_says true)
  # Linux 3.10, arm64-v8a's oldest (API level 21): the generic table up to
  # finit_module (273); sched_setattr (274) came in 3.14.
  set(old_kernel 3.10)
  set(old_kernel_last 273)
  set(old_kernel_empty_path_call -1)
  set(app_abi arm64)
  set(termux_arch aarch64)
elseif(MARKPATCH_DEVICE STREQUAL "i686")
  set(CMAKE_SYSTEM_PROCESSOR i686)
  set(triplet i686-linux-gnu)
  set(musl i386-linux-musl)
  set(target_flags "")
  # The usual start of an i386 program, 0x08048000, lies inside a page of
  # 64 KiB, which would be padded in the file: the next such page instead.
  set(target_link_flags -Wl,-Ttext-segment=0x08050000)
  # Pentium II: the i686 instruction set and MMX, which the compiler does not
  # emit unless told; no SSE.
  set(MARKPATCH_DEVICE_EMULATOR qemu-i386 -cpu pentium2)
  set(file_says "^ELF 32-bit LSB executable, Intel 80386, .*statically linked")
  set(elf_says true)
  # Linux 2.6.35: up to recvmmsg (337); fanotify_init (338) came in 2.6.36.
  set(old_kernel 2.6.35)
  set(old_kernel_last 337)
  set(old_kernel_empty_path_call 300)
  set(app_abi x86)
  set(termux_arch i686)
elseif(MARKPATCH_DEVICE STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(triplet x86_64-linux-gnu)
  set(musl x86_64-linux-musl)
  set(target_flags "-march=x86-64 -mtune=generic")
  # The first Opteron: SSE2 and nothing after it, as the x86-64 baseline.
  set(MARKPATCH_DEVICE_EMULATOR qemu-x86_64 -cpu Opteron_G1)
  set(file_says "^ELF 64-bit LSB executable, x86-64, .*statically linked")
  # SSE3, which qemu runs on any x86-64 core, but no baseline core has.
  set(elf_says [=[! objdump -d "$1" | grep -E '\s(addsubp[sd]|haddp[sd]|hsubp[sd]|movddup|movs[hl]dup|lddqu|fisttp[a-z]*|monitor|mwait)\s']=])
  # Linux 3.10, x86_64's oldest (API level 21): up to finit_module (313);
  # sched_setattr (314) came in 3.14.
  set(old_kernel 3.10)
  set(old_kernel_last 313)
  set(old_kernel_empty_path_call -1)
  set(app_abi x86_64)
  set(termux_arch x86_64)
else()
  message(FATAL_ERROR "MARKPATCH_DEVICE is \"${MARKPATCH_DEVICE}\": it must be armv5te, aarch64, i686 or x86_64")
endif()

set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# Position-dependent code: a static executable is loaded where it was linked,
# and code made to run anywhere (Debian's compilers make it by default) spends
# instructions on every table it looks up.
set(CMAKE_C_FLAGS_INIT "${target_flags} -fno-pie")
set(CMAKE_CXX_FLAGS_INIT "${target_flags} -fno-pie")
# Static: a static ELF needs no loader or library from the device.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")

# The tool's C library is musl (Debian's musl-dev for the target's
# architecture), not the compiler's glibc. The devices' oldest kernels are
# Linux 2.6.29 to 2.6.35 for armeabi and x86, 3.10 for arm64-v8a and x86_64,
# and this glibc is built for 3.2 and later: on 2.6.35 its fstat asks for
# statx, then for fstatat64 with AT_EMPTY_PATH, which that kernel answers
# with ENOSYS and EINVAL, so every file would be refused. musl falls back to
# the calls that old kernels have, and a static binary of it owes only musl's
# MIT notice, which the package ships.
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
set(musl_include /usr/include/${musl})
set(musl_driver_file /usr/lib/${musl}/musl-gcc.specs)
if(NOT EXISTS ${musl_include}/stdio.h OR NOT EXISTS ${musl_driver_file})
  message(FATAL_ERROR "musl for ${MARKPATCH_DEVICE} is missing: see scripts/test for the packages it takes")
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
# No RELRO segment: musl's start-up in a static executable never makes it
# read-only (there is no loader to), and its alignment to the largest page
# (64 KiB on aarch64) would only pad the file.
# Segments placed for pages of up to 64 KiB: a kernel maps a segment whose
# file offset and address disagree modulo its page size wrongly, and arm64
# kernels with 16 KiB pages run 32-bit programs too. Code and data share no
# such page. Code and read-only data share one segment, which pads the file
# to no page boundary.
set(MARKPATCH_DEVICE_LINK_OPTIONS -specs=${musl_driver_file} -Wl,-z,norelro -Wl,-z,max-page-size=0x10000
                                  -Wl,-z,noseparate-code ${target_link_flags})
# Where musl's archive and licence notice are, for the tests and the package.
set(MARKPATCH_DEVICE_LIBC_DIR /usr/lib/${musl})
set(MARKPATCH_DEVICE_LIBC_NOTICE /usr/share/doc/musl-dev/copyright)

# The kernel here runs none of these binaries (x86_64 it could, but not on
# the baseline's core): qemu-user runs them.
set(CMAKE_CROSSCOMPILING_EMULATOR ${MARKPATCH_DEVICE_EMULATOR})

if(NOT MARKPATCH_DEVICE STREQUAL "x86_64")
  set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()
