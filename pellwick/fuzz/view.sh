#!/usr/bin/env bash
# Runs COMMAND with the whole filesystem read-only but a private /tmp (its
# working folder) and FUZZ_OUT_DIR: the configuration file names a log file
# that the daemon creates and truncates.
# Usage: view.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)
# The checkout (and the fuzzer built in it) stays visible when it lives
# under /tmp itself.
view=(--die-with-parent --unshare-net --unshare-ipc --unshare-pid
      --ro-bind / / --proc /proc --dev /dev --tmpfs /tmp
      --ro-bind "$tree" "$tree")
if [ -n "${FUZZ_OUT_DIR:-}" ]; then
  view+=(--bind "$FUZZ_OUT_DIR" "$FUZZ_OUT_DIR")
fi
# The machine's network namespace handles under /run/netns are mount points
# that tests add and remove at any moment; bubblewrap fails when one goes
# while it binds the tree, so the view is built in a mount namespace of its
# own without them.
exec unshare --mount --propagation private sh -c 'umount -l /run/netns 2>/dev/null; exec "$@"' sh \
  bwrap "${view[@]}" --chdir /tmp -- "$@"
