# Cross build for 32-bit ARM devices: ARM EABI, soft-float, ARMv5TE, the
# oldest instruction set and ABI that the target devices have.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabi-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabi-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -mfloat-abi=soft")
# Static: the device's C library is not this one, and a static ELF needs no
# loader or library from it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The kernel here has no handler for ARM binaries: run them through qemu, on
# an ARM926 (ARMv5TEJ) core, where any newer instruction would fault.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
