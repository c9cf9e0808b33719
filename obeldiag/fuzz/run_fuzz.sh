#!/usr/bin/env bash
# Runs the dispatch fuzzer for SECONDS inside a private filesystem view: a
# CoreSight tree with attributes present, missing and failing, and a trace
# configuration file that swallows what is appended. Nothing outside the view
# is written. With CORPUS the inputs found are kept there.
# Usage: run_fuzz.sh FUZZER SECONDS [CORPUS]
set -euo pipefail
fuzzer=$(realpath "$1")
seconds=${2:-10}
corpus=${3:-}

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
mkdir -p "$work/wifi" "$work/tmp" "$work/artifacts" "$work/corpus"
ln -s /dev/null "$work/wifi/obel_trace_config.bin"

if [ -z "$corpus" ]; then
  corpus=$work/corpus
fi
mkdir -p "$corpus"
# Seeds: one well-formed request per command.
/usr/bin/python3 - "$corpus" <<'PY'
import os, struct, sys
d = sys.argv[1]
def req(code, payload=b""):
    return struct.pack("<BBH", 75, 90, code) + payload
seeds = {
    "status": req(0x0100), "sink": req(0x0101, b"\x01"), "stm": req(0x0103, b"\x01"),
    "hwevent": req(0x0104, b"\x01"), "setreg": req(0x0131, struct.pack("<II", 16, 255)),
    "timestamp": req(0x0160),
    "mac": req(0x4200, b"\x01" + struct.pack("<5I", 1, 2, 3, 4, 5) + bytes(380)),
    "umac": req(0x4203, b"\x00" + struct.pack("<5I", 1, 2, 3, 4, 5) + bytes(260)),
}
for name, data in seeds.items():
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)
PY

view=(--die-with-parent --unshare-net --unshare-ipc --unshare-pid
      --ro-bind /usr /usr --ro-bind /etc /etc)
for link in bin lib lib64 sbin; do
  [ -L "/$link" ] && view+=(--symlink "$(readlink "/$link")" "/$link")
done
view+=(--proc /proc --dev /dev --tmpfs /sys
       --bind "$cs" /sys/bus/coresight/devices
       --tmpfs /data --bind "$work/wifi" /data/vendor/wifi
       --bind "$work/tmp" /tmp
       --ro-bind "$fuzzer" /fuzz/fuzzer
       --bind "$work/artifacts" /fuzz/artifacts
       --bind "$corpus" /fuzz/corpus
       --chdir /fuzz)

status=0
bwrap "${view[@]}" -- /fuzz/fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1024 -artifact_prefix=/fuzz/artifacts/ /fuzz/corpus 2> "$work/log" || status=$?

# The service reports every file error on standard error without a
# newline; keep only the fuzzer's own lines when showing the log.
sed 's/I:obel [a-z]* file: [^ ]* error: [A-Za-z ]*[a-z]//g' "$work/log" | grep -a -v '^$' | tail -n 40
if [ "$status" -ne 0 ]; then
  out=$(dirname "$fuzzer")/artifacts
  mkdir -p "$out"
  cp -a "$work/artifacts/." "$out/" 2>/dev/null || true
  echo "fuzzer failed with status $status; crash inputs in $out" >&2
  exit 1
fi
echo "fuzzer ran ${seconds}s without a finding"
