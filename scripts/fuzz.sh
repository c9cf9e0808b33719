#!/usr/bin/env bash
# Longer fuzzing runs of the parsers of outside input (RADIUS replies and
# wireless events of pellwick, the diag dispatch of obeldiag), SECONDS each
# (default 600). Crashes are left in the output folders; keep what they find as
# regression inputs next to the fuzz targets.
# Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bash pellwick/fuzz/run.sh build/pellwick-fuzz "$seconds"
bash obeldiag/fuzz/fuzz.sh "$seconds" build
