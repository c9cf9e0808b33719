#!/usr/bin/env bash
# Builds pellwick's libFuzzer targets with clang (ASan + UBSan) and runs each
# for the given number of seconds, replaying the kept regression inputs first.
# Usage: run.sh OUTPUT_DIR [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$here/.."
out="${1:?output directory}"
seconds="${2:-5}"
mkdir -p "$out"

CXX="${FUZZ_CXX:-clang++}"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -fno-omit-frame-pointer -I"$src" -I"$src/tests" -I"$src/../common/include")

build() {
  local name="$1"; shift
  "$CXX" "${flags[@]}" -o "$out/$name" "$@"
}

build reply_fuzz "$here/reply_fuzz.cpp" "$src/radius.cpp" "$src/md5.cpp" "$src/station.cpp" \
  "$src/config.cpp" "$src/log.cpp" "$src/tests/fake_driver.cpp" "$src/tests/fake_clock.cpp"
build event_fuzz "$here/event_fuzz.cpp" "$src/driver.cpp" "$src/config.cpp" "$src/log.cpp" \
  "$src/tests/fake_station.cpp"

status=0
for target in reply event; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  cp -n "$here/seeds/$target"/* "$corpus"/ 2>/dev/null || true
  regressions="$here/regressions/$target"
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    echo "== ${target}_fuzz: replaying regression inputs"
    "$out/${target}_fuzz" "$regressions"/* || status=1
  fi
  echo "== ${target}_fuzz: ${seconds}s"
  (cd "$out" && "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=2048 \
      -print_final_stats=1 "$corpus") || status=1
done
exit $status
