#!/usr/bin/env bash
# Fresh machine to every test passing: installs what is needed, then builds and
# tests three configurations: the host build, the sanitizer build (ASan and
# UBSan) and the 32-bit ARM cross build, whose unit tests run under qemu-arm.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
cmake --build build-san -j "$JOBS"
(cd build-san && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
cmake --build build-arm -j "$JOBS"
(cd build-arm && ctest --output-on-failure -j "$JOBS" -L target)

# The 32-bit ARM build on musl, the target's C library, with the Zig toolchain
# pinned in scripts/zig-toolchain/ and installed into the build folder. Its
# programs are static, so its target tests run under qemu-arm without a sysroot.
bash scripts/zig-toolchain.sh build-musl/toolchain
cmake -S . -B build-musl -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf-zig.cmake
cmake --build build-musl -j "$JOBS"
(cd build-musl && ctest --output-on-failure -j "$JOBS" -L target)
echo "all tests passed"
