#!/usr/bin/env bash
# The main job: installs what it needs, builds, then starts the simulated
# access point (scripts/simulated_ap.py). Its options are checked before
# anything is installed or built; folders are taken from the caller's folder.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
usage: scripts/run.sh [--check] [--port N | --no-relay] [--keep DIR] [--build DIR]

Installs the Debian packages the simulated access point needs (when missing),
builds the programs into build/ and starts a simulated access point in network
namespaces: vorlind, pellwick, obeldiag and quarlen on simulated switch and
WLAN drivers, with one line per event's road. Needs root (or sudo).

  --check       check every road and exit: 0 when all arrived, 1 with the reason
  --port N      relay vorlind's debug shell to 127.0.0.1:N (default 10000;
                0: any free port); its line "quarlen ARGS" runs quarlen
                against the simulated access point, e.g. quarlen -a -R -j
  --no-relay    do not relay the shell
  --keep DIR    keep every program's output, the configuration files they
                ran with, obeldiag's files and the request logs in DIR
  --build DIR   build tree to use (default build/)
  -h, --help    this text, before anything is installed or built
TEXT
}
wrong() {
  echo "run.sh: $*" >&2
  echo "run.sh: scripts/run.sh --help lists the options" >&2
  exit 2
}
# A folder given relative to where run.sh was called from.
from_caller() {
  case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}

BUILD=$PWD/build
args=()
port=0
no_relay=0
while [ $# -gt 0 ]; do
  opt=$1
  value=
  inline=0
  case "$opt" in
    --*=*) value=${opt#*=}; opt=${opt%%=*}; inline=1 ;;
  esac
  case "$opt" in
    -h|--help) usage; exit 0 ;;
    --check|--no-relay)
      [ $inline -eq 0 ] || wrong "$opt takes no value"
      [ "$opt" != --no-relay ] || no_relay=1
      args+=("$opt") ;;
    --port|--keep|--build)
      if [ $inline -eq 0 ]; then
        [ $# -ge 2 ] || wrong "$opt needs a value"
        value=$2
        shift
      fi
      [ -n "$value" ] || wrong "$opt needs a value"
      case "$opt" in
        --port)
          if ! [[ $value =~ ^[0-9]{1,5}$ ]] || [ $((10#$value)) -gt 65535 ]; then
            wrong "--port wants a port number from 0 to 65535, not '$value'"
          fi
          port=1
          args+=(--port "$((10#$value))") ;;
        --keep)
          value=$(from_caller "$value")
          [ ! -e "$value" ] || [ -d "$value" ] || wrong "--keep $value is not a folder"
          args+=(--keep "$value") ;;
        --build)
          BUILD=$(from_caller "$value") ;;
      esac ;;
    *) wrong "unknown option '$opt'" ;;
  esac
  shift
done
[ $port -eq 0 ] || [ $no_relay -eq 0 ] || wrong "--port and --no-relay exclude each other"

# Namespaces and private filesystem views need root.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    exec sudo bash "$0" --build "$BUILD" ${args[@]+"${args[@]}"}
  fi
  echo "run.sh: needs root: run it as root or through sudo" >&2
  exit 1
fi

bash scripts/deps.sh main
echo "run.sh: building the programs and the testbed into $BUILD/"
# A tree configured before keeps its generator and build type.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j "$(nproc)" --target vorlind quarlen pellwick obeldiag testbed_preload
export PYTHONPATH="$PWD/testbed/python${PYTHONPATH:+:$PYTHONPATH}"
exec /usr/bin/python3 scripts/simulated_ap.py --build "$BUILD" ${args[@]+"${args[@]}"}
