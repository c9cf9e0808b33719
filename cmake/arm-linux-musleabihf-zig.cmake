# Cross build for the 32-bit ARM target on musl, the target's C library, with
# the Zig toolchain (clang, libc++, musl). Install it first with
#   bash scripts/zig-toolchain.sh <build>/toolchain
# ZIG_TOOLCHAIN_DIR names that folder (default: <build>/toolchain).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT ZIG_TOOLCHAIN_DIR)
  set(ZIG_TOOLCHAIN_DIR "${CMAKE_BINARY_DIR}/toolchain")
endif()
set(ZIG_TOOLCHAIN_DIR "${ZIG_TOOLCHAIN_DIR}" CACHE PATH "Folder of scripts/zig-toolchain.sh")
# Compiler checks run in their own build folders: hand them the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_TOOLCHAIN_DIR)
if(NOT EXISTS "${ZIG_TOOLCHAIN_DIR}/bin/zig-c++")
  message(FATAL_ERROR "no Zig toolchain in ${ZIG_TOOLCHAIN_DIR}: run scripts/zig-toolchain.sh ${ZIG_TOOLCHAIN_DIR}")
endif()

set(CMAKE_C_COMPILER "${ZIG_TOOLCHAIN_DIR}/bin/zig-cc")
set(CMAKE_CXX_COMPILER "${ZIG_TOOLCHAIN_DIR}/bin/zig-c++")
set(CMAKE_AR "${ZIG_TOOLCHAIN_DIR}/bin/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${ZIG_TOOLCHAIN_DIR}/bin/zig-ranlib" CACHE FILEPATH "" FORCE)

# Zig carries its own musl and libc++: nothing is looked up on the host.
set(CMAKE_FIND_ROOT_PATH "${ZIG_TOOLCHAIN_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs are linked statically, the stand-in libraries included, so that
# qemu-arm runs them without a sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(PLATFORM_STATIC ON CACHE BOOL "Build the stand-in libraries as static archives")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
