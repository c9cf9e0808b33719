#!/usr/bin/env bash
# Runs one libFuzzer target: replays its kept inputs (KEPT/seeds/TARGET and
# KEPT/regressions/TARGET) once each, then fuzzes for SECONDS with a corpus kept
# in OUT between runs. Crash inputs land in OUT/artifacts. Prints one table row
# (target, executions, executions per second, coverage, corpus size, crashes)
# and writes it to OUT/result; exits 1 when an input crashed.
# WRAPPER, when given, is a command the fuzzer runs under (a private view).
# Usage: fuzz-run.sh FUZZER KEPT TARGET SECONDS OUT [WRAPPER...]
set -uo pipefail
fuzzer=$(realpath "$1")
kept=$(realpath "$2")
target=$3
seconds=$4
mkdir -p "$5"
out=$(realpath "$5")
shift 5
wrap=("$@")
export FUZZ_OUT_DIR="$out"

seeds=$kept/seeds/$target
regressions=$kept/regressions/$target
corpus=$out/corpus
artifacts=$out/artifacts
mkdir -p "$corpus" "$artifacts"
rm -f "$out/result"
name=$(basename "$(dirname "$kept")")/$target

kept_files=()
for dir in "$seeds" "$regressions"; do
  [ -d "$dir" ] || continue
  while IFS= read -r -d '' f; do kept_files+=("$f"); done < <(find "$dir" -type f ! -name README -print0)
done

crashes=0
if [ ${#kept_files[@]} -gt 0 ]; then
  if ! "${wrap[@]}" "$fuzzer" -artifact_prefix="$artifacts/" "${kept_files[@]}" > "$out/replay.log" 2>&1; then
    echo "== $name: a kept input fails:" >&2
    grep -a -E 'Running:|ERROR|SUMMARY|^ +#[0-9]+ 0x[0-9a-f]+ in .* /' "$out/replay.log" | head -n 20 >&2
    crashes=1
  fi
fi

extra=()
for dir in "$seeds" "$regressions"; do
  [ -d "$dir" ] && extra+=("$dir")
done
before=$(find "$artifacts" -type f | wc -l)
status=0
if [ "$crashes" -eq 0 ]; then
  "${wrap[@]}" "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "${extra[@]}" > "$out/fuzz.log" 2>&1 \
    || status=$?
  after=$(find "$artifacts" -type f | wc -l)
  crashes=$((after - before))
  if [ "$status" -ne 0 ] && [ "$crashes" -eq 0 ]; then
    crashes=1
  fi
  if [ "$crashes" -ne 0 ]; then
    echo "== $name: fuzzer failed (status $status); inputs in $artifacts" >&2
    grep -a -E 'ERROR|SUMMARY|^ +#[0-9]+ 0x[0-9a-f]+ in .* /' "$out/fuzz.log" | head -n 20 >&2
  fi
fi

# Some programs log to standard error without a newline, so the figures are
# picked out of the log wherever they stand.
log=$out/fuzz.log
[ -f "$log" ] || log=/dev/null
pick() { grep -a -o "$1" "$log" | tail -n 1 | grep -o '[0-9]*$' || true; }
execs=$(pick 'stat::number_of_executed_units: *[0-9]*')
rate=$(pick 'stat::average_exec_per_sec: *[0-9]*')
cov=$(pick ' cov: [0-9]*')
size=$(find "$corpus" -type f | wc -l)
row=$(printf '%-26s %12s %10s %8s %8s %8s' "$name" "${execs:--}" "${rate:--}" "${cov:--}" "$size" "$crashes")
echo "$row" > "$out/result"
echo "$row"
[ "$crashes" -eq 0 ]
