#!/usr/bin/env bash
# Runs COMMAND inside a private filesystem view for the dispatch fuzzer: a
# CoreSight tree with attributes present, missing and failing, and a trace
# configuration file that swallows what is appended. Nothing outside the view
# is written but the source tree and FUZZ_OUT_DIR, bound at their own paths.
# Usage: view.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$here/../.." && pwd)

work=$(mktemp -d /tmp/obeldiag-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

cs=$work/coresight
mkdir -p "$cs"/coresight-{tmc-etf,tmc-etr,tpiu,stm,hwevent,swao-csr}
: > "$cs/coresight-tmc-etf/enable_sink"            # curr_sink missing: fallback
ln -s /dev/null "$cs/coresight-tmc-etr/out_mode"
: > "$cs/coresight-tpiu/curr_sink"
ln -s /dev/full "$cs/coresight-tpiu/out_mode"      # write fails after open
: > "$cs/coresight-stm/enable"                     # enable_source missing
: > "$cs/coresight-stm/hwevent_enable"
: > "$cs/coresight-hwevent/enable"
: > "$cs/coresight-hwevent/setreg"
echo 1234567890 > "$cs/coresight-swao-csr/timestamp"
mkdir -p "$work/wifi" "$work/tmp"
ln -s /dev/null "$work/wifi/obel_trace_config.bin"

view=(--die-with-parent --unshare-net --unshare-ipc --unshare-pid
      --ro-bind /usr /usr --ro-bind /etc /etc)
for link in bin lib lib64 sbin; do
  [ -L "/$link" ] && view+=(--symlink "$(readlink "/$link")" "/$link")
done
view+=(--proc /proc --dev /dev --tmpfs /sys
       --bind "$cs" /sys/bus/coresight/devices
       --tmpfs /data --bind "$work/wifi" /data/vendor/wifi
       --bind "$work/tmp" /tmp
       --bind "$tree" "$tree")
if [ -n "${FUZZ_OUT_DIR:-}" ]; then
  view+=(--bind "$FUZZ_OUT_DIR" "$FUZZ_OUT_DIR")
fi
view+=(--chdir "$tree")

# The service reports every file error on standard error without a newline.
bwrap "${view[@]}" -- "$@"
