#!/usr/bin/env bash
# Runs COMMAND with the whole filesystem read-only and a network-interface
# folder of its own: radios wifi0 and wifi1, VAPs ath0 and ath1 with their
# parent files, so discovery finds the same access point on every machine.
# Usage: view.sh COMMAND [ARGS...]
set -euo pipefail
work=$(mktemp -d /tmp/quarlen-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
for radio in wifi0 wifi1; do
  mkdir -p "$work/net/$radio"
done
mkdir -p "$work/net/ath0" "$work/net/ath1"
echo wifi0 > "$work/net/ath0/parent"
echo wifi1 > "$work/net/ath1/parent"
view=(--die-with-parent --unshare-net --unshare-ipc --unshare-pid
      --ro-bind / / --proc /proc --dev /dev --tmpfs /sys
      --ro-bind "$work/net" /sys/class/net)
if [ -n "${FUZZ_OUT_DIR:-}" ]; then
  view+=(--bind "$FUZZ_OUT_DIR" "$FUZZ_OUT_DIR")
fi
# The machine's network namespace handles under /run/netns are mount points
# that tests add and remove at any moment; bubblewrap fails when one goes
# while it binds the tree, so the view is built in a mount namespace of its
# own without them.
unshare --mount --propagation private sh -c 'umount -l /run/netns 2>/dev/null; exec "$@"' sh \
  bwrap "${view[@]}" -- "$@"
