#!/usr/bin/env bash
# Fresh machine to every test passing: installs what the tests need, then
# builds and tests each configuration below, one block each: the host build
# with Ninja (after a check that the programs' sources keep the tree's
# .clang-format) and again with CMake's default generator (Unix Makefiles),
# a build of the whole tree with Clang, the sanitizer build (ASan and UBSan),
# and the 32-bit ARM cross builds on glibc and on musl, whose unit tests run
# under qemu-arm. Works as root and through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  # Namespaces and private filesystem views need root.
  if command -v sudo >/dev/null; then
    exec sudo bash "$0" "$@"
  fi
  echo "test.sh: needs root: run it as root or through sudo" >&2
  exit 1
fi

bash scripts/deps.sh test
JOBS=${JOBS:-$(nproc)}

echo "== format of the programs' sources, then the host build (build/): every test"
# Only what is checked in: a build folder inside the tree holds none of it.
git ls-files -z -- common platform vorlind quarlen pellwick obeldiag | grep -zE '\.(c|cpp|h)$' |
  xargs -0 clang-format --dry-run -Werror
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS")

echo "== Make build (build-make/): CMake's default generator, as most people type it; every test"
cmake -S . -B build-make -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-make -j "$JOBS"
(cd build-make && ctest --output-on-failure -j "$JOBS")

echo "== Clang build (build-clang/): the whole tree builds with the other compiler too"
# A build only: the same sources' tests have run above, and a Clang-only
# warning is what this block is for.
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-clang -j "$JOBS"

echo "== sanitizer build (build-san/): every test under ASan and UBSan"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
cmake --build build-san -j "$JOBS"
(cd build-san && ctest --output-on-failure -j "$JOBS")

echo "== 32-bit ARM build (build-arm/): the target tests under qemu-arm"
cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
cmake --build build-arm -j "$JOBS"
(cd build-arm && ctest --output-on-failure -j "$JOBS" -L target)

echo "== 32-bit ARM build on musl (build-musl/): the target tests under qemu-arm"
# The target's C library, the target's C library, with the Zig toolchain
# pinned in scripts/zig-toolchain/ and installed into the build folder. Its
# programs are static, so its target tests run under qemu-arm without a sysroot.
bash scripts/zig-toolchain.sh build-musl/toolchain
cmake -S . -B build-musl -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf-zig.cmake
cmake --build build-musl -j "$JOBS"
(cd build-musl && ctest --output-on-failure -j "$JOBS" -L target)
echo "all tests passed"
