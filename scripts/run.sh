#!/usr/bin/env bash
# The main job: installs what it needs, builds, then starts the simulated
# access point (scripts/simulated_ap.py). Extra arguments go to it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--check] [--port N | --no-relay] [--keep DIR] [--build DIR]

Installs the Debian packages the simulated access point needs (when missing),
builds the programs into build/ and starts a simulated access point in network
namespaces: vorlind, pellwick, obeldiag and quarlen on simulated switch and
WLAN drivers, with one line per event's road. Needs root (or sudo).

  --check       check every road and exit: 0 when all arrived, 1 with the reason
  --port N      relay vorlind's debug shell to 127.0.0.1:N (default 10000)
  --no-relay    do not relay the shell
  --keep DIR    keep every program's output and the request log in DIR
  --build DIR   build tree to use (default build/)
  -h, --help    this text, before anything is installed or built
TEXT
}
BUILD=build
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    -h|--help) usage; exit 0 ;;
    --build) [ $# -ge 2 ] || { usage >&2; exit 2; }; BUILD=$2; shift ;;
    --build=*) BUILD=${1#--build=} ;;
  esac
  shift
done

# Namespaces and private filesystem views need root.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    exec sudo bash "$0" "${args[@]}"
  fi
  echo "run.sh: needs root: run it as root or through sudo" >&2
  exit 1
fi

bash scripts/deps.sh main
echo "run.sh: building the programs and the testbed into $BUILD/"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$(nproc)" --target vorlind quarlen pellwick obeldiag testbed_preload
export PYTHONPATH="$PWD/testbed/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 scripts/simulated_ap.py --build "$BUILD" "${args[@]}"
