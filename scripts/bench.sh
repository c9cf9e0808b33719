#!/usr/bin/env bash
# Speed and size figures. Each bench/ script prints its own table; figures are
# ratios against a baseline measured in the same run, or callgrind instruction
# counts, because wall time on a shared machine is noisy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
JOBS=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS" >/dev/null
export TB_BUILD_DIR="$PWD/build" TB_SOURCE_DIR="$PWD" PYTHONPATH="$PWD/testbed/python"
status=0
for b in bench/*; do
  case "$b" in
    *.sh) echo "== $b"; bash "$b" || status=1 ;;
    *.py) echo "== $b"; /usr/bin/python3 "$b" || status=1 ;;
  esac
done
exit $status
