#!/usr/bin/env bash
# Runs COMMAND in a private network namespace holding the access point's
# links (bridge br-lan over a switch port eth1 and WLAN interfaces wlan0 and
# wlan1, each a veth with its far end left
# unattached) with a sysfs of its own, so that what the daemon looks
# up is the same on every machine and nothing of the host's network is
# touched. Open vSwitch is kept out of reach: asking it about every link name
# would fork a tool per input.
# Usage: netns.sh COMMAND [ARGS...]
set -euo pipefail
exec unshare --net --mount --propagation private bash -c '
  set -e
  mount -t sysfs sysfs /sys
  ip link add br-lan type bridge
  for port in eth1 wlan0 wlan1; do
    ip link add "$port" type veth peer name "$port-far"
    ip link set "$port" master br-lan up
  done
  ip link set lo up
  ip link set br-lan up
  PATH=/nonexistent exec "$@"' netns "$@"
