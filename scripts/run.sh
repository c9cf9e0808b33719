#!/usr/bin/env bash
# The main job: installs what it needs, builds, then starts the simulated
# access point (see scripts/simulated_ap.py). Extra arguments go to it,
# e.g. --check, --port N or --no-relay.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
export PYTHONPATH="$PWD/testbed/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 scripts/simulated_ap.py --build build "$@"
