#!/usr/bin/env bash
# Speed and size figures. Each bench/ script prints its own table; figures are
# ratios against a baseline measured in the same run, or callgrind instruction
# counts, because wall time on a shared machine is noisy.
#   bash scripts/bench.sh                   every bench, then the stripped sizes
#   bash scripts/bench.sh NAME [ARG...]     one of them: NAME is a bench/ script
#                                           without its suffix, or "sizes"; the
#                                           ARGs go to it (for a quick look:
#                                           bench.sh pellwick --runs 1 burst)
# JOBS (default: the number of cores) sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
only="${1:-}"
[ $# -eq 0 ] || shift
if [ -n "$only" ] && [ "$only" != sizes ] && [ ! -f "bench/$only.py" ] && [ ! -f "bench/$only.sh" ]; then
  names=sizes
  for b in bench/*.py bench/*.sh; do
    [ -f "$b" ] || continue
    b=$(basename "$b"); names="$names|${b%.*}"
  done
  echo "usage: $0 [$names [ARG...]]" >&2
  exit 2
fi
bash scripts/deps.sh
JOBS=${JOBS:-$(nproc)}
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS" >/dev/null
export TB_BUILD_DIR="$PWD/build" TB_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/testbed/python"
status=0
for b in bench/*; do
  name=$(basename "$b"); name=${name%.*}
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  case "$b" in
    *.sh) echo "== $b"; bash "$b" "$@" || status=1 ;;
    *.py) echo "== $b"; /usr/bin/python3 "$b" "$@" || status=1 ;;
  esac
done
[ -z "$only" ] || [ "$only" = sizes ] || exit $status

# Stripped sizes of the four programs (and the stand-in libraries) as built for
# the 32-bit ARM target.
echo "== stripped sizes, arm-linux-gnueabihf"
cmake -S . -B build-arm -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake >/dev/null
cmake --build build-arm -j "$JOBS" >/dev/null
strip_dir=$(mktemp -d)
trap 'rm -rf "$strip_dir"' EXIT
printf '%-28s %10s\n' file bytes
for f in vorlind/vorlind quarlen/quarlen pellwick/pellwick obeldiag/obeldiag \
         platform/tesselcommon/libtesselcommon.so platform/znq/libznq_tools.so \
         platform/znq/libznq_nl80211_wrapper.so platform/diag/libdiag.so; do
  if [ -f "build-arm/$f" ]; then
    arm-linux-gnueabihf-strip -o "$strip_dir/x" "build-arm/$f"
    printf '%-28s %10s\n' "$(basename "$f")" "$(stat -c %s "$strip_dir/x")"
  else
    printf '%-28s %10s\n' "$(basename "$f")" "missing"; status=1
  fi
done

# The same programs on musl, the target's C library (Zig toolchain), linked
# statically: libc, libc++ and the stand-in libraries are inside each program,
# whereas the glibc programs load them as shared libraries.
echo "== stripped sizes, arm-linux-musleabihf (static) next to arm-linux-gnueabihf"
bash scripts/zig-toolchain.sh build-musl/toolchain >/dev/null
cmake -S . -B build-musl-size -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf-zig.cmake \
  -DZIG_TOOLCHAIN_DIR="$PWD/build-musl/toolchain" >/dev/null
cmake --build build-musl-size -j "$JOBS" >/dev/null
# Goals in bytes (glibc, musl; KB = 1000 bytes), "-" where there is none.
goal_of() {
  case "$1" in
    vorlind) echo "52000 240000" ;;
    *) echo "- -" ;;
  esac
}
printf '%-28s %10s %10s %12s %12s\n' program glibc musl "glibc goal" "musl goal"
for f in vorlind/vorlind quarlen/quarlen pellwick/pellwick obeldiag/obeldiag; do
  sizes=()
  for dir in build-arm build-musl-size; do
    if [ -f "$dir/$f" ]; then
      arm-linux-gnueabihf-strip -o "$strip_dir/x" "$dir/$f"
      sizes+=("$(stat -c %s "$strip_dir/x")")
    else
      sizes+=(missing); status=1
    fi
  done
  # shellcheck disable=SC2046  # two words, the two goals
  printf '%-28s %10s %10s %12s %12s\n' "$(basename "$f")" "${sizes[@]}" $(goal_of "$(basename "$f")")
done
exit $status
