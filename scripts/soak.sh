#!/usr/bin/env bash
# Runs every end-to-end test (the CTest tests labelled e2e) RUNS times
# (default 20) in the host build, every second run with the machine loaded by
# stress-ng on every CPU, and prints per test its runs and failures, and per
# failing pytest case how often it failed. A failing run's whole output and
# the testbed records of its failing tests stay in build/soak/run-N/.
# Exits 1 when any run failed. Works as root and through sudo.
#   JOBS  tests run at once (default: the number of CPUs)
#   SOAK_TESTS  a CTest regular expression to soak fewer tests (default: all e2e)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  # Namespaces and private filesystem views need root.
  if command -v sudo >/dev/null; then
    exec sudo --preserve-env=JOBS,SOAK_TESTS bash "$0" "$@"
  fi
  echo "soak.sh: needs root: run it as root or through sudo" >&2
  exit 1
fi

RUNS=${1:-20}
case "$RUNS" in
  '' | *[!0-9]* | 0)
    echo "usage: $0 [RUNS]   (RUNS a positive number, default 20)" >&2
    exit 2
    ;;
esac
JOBS=${JOBS:-$(nproc)}
FILTER=()
[ -n "${SOAK_TESTS:-}" ] && FILTER=(-R "$SOAK_TESTS")

bash scripts/deps.sh test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"

SOAK=build/soak
rm -rf "$SOAK"
mkdir -p "$SOAK"

load_pid=
stop_load() {
  if [ -n "$load_pid" ]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
    load_pid=
  fi
}
trap stop_load EXIT

failed_runs=0
for run in $(seq 1 "$RUNS"); do
  dir=$SOAK/run-$run
  mkdir -p "$dir"
  load=idle
  if [ $((run % 2)) -eq 0 ]; then
    load=loaded
    # Every CPU busy: what a shared build machine looks like to the tests.
    stress-ng --cpu 0 --quiet &
    load_pid=$!
  fi
  rm -rf build/testbed-records
  status=0
  (cd build && ctest -L e2e "${FILTER[@]}" -j "$JOBS" --output-on-failure \
    --output-junit "$PWD/soak/run-$run/junit.xml") >"$dir/ctest.log" 2>&1 || status=$?
  stop_load
  echo "$load" >"$dir/load"
  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    [ -d build/testbed-records ] && mv build/testbed-records "$dir/testbed-records"
    echo "soak: run $run/$RUNS ($load): failures, output kept in $dir"
  else
    echo "soak: run $run/$RUNS ($load): passed"
    rm -f "$dir/ctest.log"
  fi
done

# The table: per CTest test its runs and failures, idle and loaded apart,
# then the pytest cases that failed (from pytest's summary lines).
/usr/bin/python3 - "$SOAK" "$RUNS" <<'EOF'
import collections, os, re, sys
import xml.etree.ElementTree as ET

soak, runs = sys.argv[1], int(sys.argv[2])
stats = collections.OrderedDict()
cases = collections.Counter()
for run in range(1, runs + 1):
    d = os.path.join(soak, "run-%d" % run)
    load = open(os.path.join(d, "load")).read().strip()
    junit = os.path.join(d, "junit.xml")
    if not os.path.exists(junit):
        print("run %d left no results (see %s)" % (run, d))
        continue
    for tc in ET.parse(junit).getroot().iter("testcase"):
        name = tc.get("name")
        # "run" is a pass; a failure, a timeout and a test not run all count.
        bad = tc.get("status") != "run"
        s = stats.setdefault(name, {"idle": [0, 0], "loaded": [0, 0]})
        s[load][0] += 1
        s[load][1] += bad
        if not bad:
            continue
        out = tc.find("system-out")
        named = 0
        for line in (out.text or "").splitlines() if out is not None else ():
            m = re.match(r"(FAILED|ERROR) (\S+::\S+)", line)
            if m:
                cases["%s %s" % (m.group(1), m.group(2))] += 1
                named += 1
        if not named:  # killed at its timeout, or pytest itself failed
            cases["%s (%s, no pytest summary)" % (name, tc.get("status"))] += 1
width = max([len(n) for n in stats] + [4])
print("%-*s %5s %8s  %s" % (width, "test", "runs", "failures", "(idle failed/runs, loaded failed/runs)"))
for name, s in sorted(stats.items()):
    n = s["idle"][0] + s["loaded"][0]
    f = s["idle"][1] + s["loaded"][1]
    print("%-*s %5d %8d  idle %d/%d, loaded %d/%d" % (width, name, n, f, s["idle"][1], s["idle"][0],
                                                     s["loaded"][1], s["loaded"][0]))
if cases:
    print("\nfailing cases (failures):")
    for case, n in cases.most_common():
        print("  %3d  %s" % (n, case))
EOF

if [ "$failed_runs" -ne 0 ]; then
  echo "soak: $failed_runs of $RUNS runs had failures"
  exit 1
fi
echo "soak: $RUNS runs, no failure"
