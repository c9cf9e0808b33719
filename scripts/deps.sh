#!/usr/bin/env bash
# Installs, idempotently, everything the build and the tests need on Debian 12.
set -euo pipefail
PKGS=(
  cmake g++ make ninja-build pkg-config
  libgtest-dev libgmock-dev googletest
  python3 python3-pytest
  iproute2 bubblewrap util-linux netcat-openbsd procps
  openvswitch-switch openvswitch-common
  freeradius freeradius-utils
  clang libclang-rt-14-dev
  g++-arm-linux-gnueabihf qemu-user
  valgrind
  jq
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The packaged servers (FreeRADIUS, ovsdb-server) are started by the tests
# themselves, on their own configuration inside network namespaces, so the
# system-wide instances, running or not, are left as they are.
