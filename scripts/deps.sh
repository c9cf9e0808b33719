#!/usr/bin/env bash
# Installs, idempotently, the Debian 12 packages a job needs:
#   deps.sh main   what the simulated access point (scripts/run.sh) needs
#   deps.sh test   that, plus what the tests, fuzzers and benchmarks add
#                  (also without an argument, as bench.sh and fuzz.sh call it)
#   deps.sh musl   only what scripts/zig-toolchain.sh needs (test has it too)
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
MUSL=(
  "npm|fetches the pinned Zig toolchain of the musl build (scripts/zig-toolchain.sh)"
)
TEST=(
  "python3-pytest|runs the end-to-end tests"
  "openvswitch-switch openvswitch-common|real ovs-vsctl and ovsdb-server for vorlind's Open vSwitch bridge tests"
  "clang libclang-rt-14-dev|builds the fuzzers (libFuzzer with ASan and UBSan), and the whole tree once with Clang"
  "clang-format|checks that the programs' sources keep the tree's .clang-format"
  "g++-arm-linux-gnueabihf qemu-user|the 32-bit ARM build, whose unit tests run under qemu-arm"
  "valgrind|instruction counts of the benchmarks"
  "nftables|random loss on the input hook of the benchmarks' network namespaces"
  "shellcheck|checks the OpenWrt init scripts and the UCI conversion script"
  "busybox gawk|runs those scripts under busybox ash and awk, as on OpenWrt, and under gawk besides dash and mawk"
  "jq|reads quarlen's JSON output in its tests"
  "stress-ng|loads every CPU during half of the runs of scripts/soak.sh"
)

usage() {
  echo "usage: $0 [main|test|musl]" >&2
  exit 2
}
[ $# -le 1 ] || usage
WANT=${1:-test}
case "$WANT" in
  main) GROUPS_WANTED=("${MAIN[@]}") ;;
  test) GROUPS_WANTED=("${MAIN[@]}" "${TEST[@]}" "${MUSL[@]}") ;;
  musl) GROUPS_WANTED=("${MUSL[@]}") ;;
  *) usage ;;
esac

installed() {
  # A Node.js that carries its own npm (and conflicts with Debian's) serves as well.
  if [ "$1" = npm ] && command -v npm >/dev/null; then
    return 0
  fi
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
# Installing must not start or enable a server on the host (FreeRADIUS would
# answer on the host's network): a policy-rc.d refuses every start while apt
# runs (unless the host has its own policy, which is kept), and the unit
# files the installation enabled are disabled again. The tests and the
# simulated access point start their own instances, with their own
# configuration, inside network namespaces.
POLICY=/usr/sbin/policy-rc.d
enabled_units() {
  command -v systemctl >/dev/null || return 0
  systemctl list-unit-files --state=enabled --no-legend 2>/dev/null | while read -r unit _; do
    echo "$unit"
  done
}
declare -A was_enabled=()
while read -r unit; do
  [ -z "$unit" ] || was_enabled[$unit]=1
done < <(enabled_units)
own_policy=0
remove_policy() {
  if [ $own_policy -eq 1 ]; then
    "${AS_ROOT[@]}" rm -f "$POLICY"
  fi
}
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\n# deps.sh: no service starts while packages are installed\nexit 101\n' |
    "${AS_ROOT[@]}" install -m 755 /dev/stdin "$POLICY"
  own_policy=1
  trap remove_policy EXIT
fi

"${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
remove_policy
own_policy=0

status=0
while read -r unit; do
  if [ -z "$unit" ] || [ -n "${was_enabled[$unit]:-}" ]; then
    continue
  fi
  echo "deps: disabling $unit, which the installation enabled"
  if ! "${AS_ROOT[@]}" systemctl disable --quiet "$unit"; then
    echo "deps: could not disable $unit: disable it yourself (systemctl disable $unit)" >&2
    status=1
  fi
done < <(enabled_units)
exit $status
