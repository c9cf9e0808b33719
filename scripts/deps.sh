#!/usr/bin/env bash
# Installs, idempotently, the Debian 12 packages a job needs:
#   deps.sh main   what the simulated access point (scripts/run.sh) needs
#   deps.sh test   that, plus what the tests, fuzzers and benchmarks add
#                  (also without an argument, as bench.sh and fuzz.sh call it)
# Works as root and through sudo; says what it installs and why.
set -euo pipefail

# Each entry: "packages|why". Grouped so the reason is told once per group.
MAIN=(
  "cmake ninja-build make g++ pkg-config|to configure and build the four programs"
  "libgtest-dev libgmock-dev googletest|the build tree carries the unit tests next to the testbed the simulated access point runs on"
  "python3|runs the simulated access point and its testbed"
  "iproute2 bubblewrap util-linux procps|network namespaces, bridges and private filesystem views of the simulated box"
  "freeradius freeradius-utils|the RADIUS server pellwick asks"
  "netcat-openbsd|to talk to vorlind's debug shell (nc 127.0.0.1 10000)"
)
TEST=(
  "python3-pytest|runs the end-to-end tests"
  "openvswitch-switch openvswitch-common|real ovs-vsctl and ovsdb-server for vorlind's Open vSwitch bridge tests"
  "clang libclang-rt-14-dev|builds the fuzzers (libFuzzer with ASan and UBSan)"
  "g++-arm-linux-gnueabihf qemu-user|the 32-bit ARM build, whose unit tests run under qemu-arm"
  "valgrind|instruction counts of the benchmarks"
  "nftables|random loss on the input hook of the benchmarks' network namespaces"
  "shellcheck|checks the OpenWrt init scripts and the UCI conversion script"
  "jq|reads quarlen's JSON output in its tests"
)

usage() {
  echo "usage: $0 [main|test]" >&2
  exit 2
}
[ $# -le 1 ] || usage
WANT=${1:-test}
case "$WANT" in
  main) GROUPS_WANTED=("${MAIN[@]}") ;;
  test) GROUPS_WANTED=("${MAIN[@]}" "${TEST[@]}") ;;
  *) usage ;;
esac

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for group in "${GROUPS_WANTED[@]}"; do
  pkgs=${group%%|*}
  why=${group#*|}
  need=()
  for p in $pkgs; do
    installed "$p" || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    echo "deps: will install ${need[*]}: $why"
    missing+=("${need[@]}")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: everything for '$WANT' is installed"
  exit 0
fi

# A fresh machine's root has no sudo; a user needs it.
if [ "$(id -u)" -eq 0 ]; then
  AS_ROOT=()
elif command -v sudo >/dev/null; then
  AS_ROOT=(sudo)
else
  echo "deps: installing packages needs root: run this as root, or install sudo" >&2
  exit 1
fi
"${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
# The packaged servers (FreeRADIUS, ovsdb-server) are started by the tests and
# the simulated access point themselves, on their own configuration inside
# network namespaces, so the system-wide instances are left as they are.
