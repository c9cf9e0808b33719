#!/usr/bin/env bash
# Longer fuzzing of the trace dispatch: builds the fuzzer in BUILD_DIR (a
# configured host build, default build/) and runs it for SECONDS (default
# 600), keeping its corpus in BUILD_DIR/obeldiag/fuzz/corpus between runs.
# Usage: obeldiag/fuzz/fuzz.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-600}
build=${2:-$here/../../build}
cmake --build "$build" --target obeldiag_fuzzer
corpus=$build/obeldiag/fuzz/corpus
mkdir -p "$corpus"
exec bash "$here/run_fuzz.sh" "$build/obeldiag/fuzz/obeldiag_fuzz_dispatch" "$seconds" "$(realpath "$corpus")"
