#!/usr/bin/env bash
# Runs every fuzz target of the programs' outside input for SECONDS each
# (default 600), after replaying its kept inputs, and prints one row per
# target. Exits 1 when any input crashed; the crash inputs are left in
# build/fuzz/TARGET/artifacts: keep each, once fixed, as a regression input
# next to its target (PROGRAM/fuzz/regressions/NAME).
# FUZZ_JOBS targets run at once (default 1); FUZZ_BUILD_JOBS builds (default 4).
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-600}
jobs=${FUZZ_JOBS:-1}
bash scripts/deps.sh
# A tree configured before keeps its generator and build type.
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The targets are built by the clang build in build/fuzz-clang/.
cmake -S . -B build -DFUZZ_BUILD_JOBS="${FUZZ_BUILD_JOBS:-4}" >/dev/null
cmake --build build -j "${FUZZ_BUILD_JOBS:-4}" --target fuzzers
manifest=$root/build/fuzz/targets.txt

printf '%-26s %12s %10s %8s %8s %8s\n' target executions exec/s coverage corpus crashes
run_one() {
  IFS='|' read -r bin kept name out wrapper <<< "$1"
  # shellcheck disable=SC2086
  bash "$root/scripts/fuzz-run.sh" "$bin" "$kept" "$name" "$seconds" "$out" $wrapper >/dev/null || true
}
export -f run_one
export root seconds
grep -v '^$' "$manifest" | xargs -d '\n' -P "$jobs" -I{} bash -c 'run_one "$1"' _ {}

status=0
while IFS='|' read -r bin kept name out wrapper; do
  [ -n "$bin" ] || continue
  row=$(cat "$out/result" 2>/dev/null || echo "$name (no result)")
  echo "$row"
  crashes=$(awk '{print $NF}' <<< "$row")
  [ "$crashes" = "0" ] || status=1
done < "$manifest"
exit $status
