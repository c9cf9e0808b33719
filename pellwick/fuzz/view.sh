#!/usr/bin/env bash
# Runs COMMAND with the whole filesystem read-only but a private /tmp (its
# working folder) and FUZZ_OUT_DIR: the configuration file names a log file
# that the daemon creates and truncates.
# Usage: view.sh COMMAND [ARGS...]
set -euo pipefail
view=(--die-with-parent --unshare-net --unshare-ipc --unshare-pid
      --ro-bind / / --proc /proc --dev /dev --tmpfs /tmp)
if [ -n "${FUZZ_OUT_DIR:-}" ]; then
  view+=(--bind "$FUZZ_OUT_DIR" "$FUZZ_OUT_DIR")
fi
exec bwrap "${view[@]}" --chdir /tmp -- "$@"
