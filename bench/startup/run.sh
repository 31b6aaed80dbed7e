#!/usr/bin/env bash
# Process start-up, timed from outside: each comparison runs its two programs
# in turn (A B A B ...) PAIRS times per round, for ROUNDS rounds. A round's
# ratio is median(A) / median(B), of the wall times (spawn to reaped) and of
# the processor times (user + system of the child, which a busy machine
# disturbs less); each line gives the median ratio over the rounds and its
# range.
#
#   bench/startup/run.sh [build folder] [rounds] [pairs]
#
#   first value: first_value (linked like a product program, one getString)
#                vs bare_sqlite (sqlite3_open_v2 + one prepared SELECT), same file
#   first value (C++ yardstick): the same against bare_sqlite with the C++
#                run-time loaded, as any program of the product has it
#   empty main:  an empty main linked like ours vs linked like the yardstick
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
rounds=${2:-7}
pairs=${3:-200}
bin=$build/bench/startup
work=$(mktemp -d "${TMPDIR:-/tmp}/zbstartup.XXXXXX")
trap 'rm -rf "$work"' EXIT

export SOLMIRA_REGISTRY=$work/registry.db
export SOLMIRA_FOCUS=Instance001
export SOLMIRA_OBJECTS=zbstartup$$
export SOLMIRA_KEYS=$work/keys
"$bin/startup_first_value" --fill

python3 - "$rounds" "$pairs" \
  "first value" "$bin/startup_first_value" "$bin/startup_bare_sqlite $SOLMIRA_REGISTRY" \
  "first value (C++ yardstick)" "$bin/startup_first_value" "$bin/startup_bare_sqlite_cxx $SOLMIRA_REGISTRY" \
  "empty main" "$bin/startup_empty_ours" "$bin/startup_empty_peer" <<'PY'
import os, statistics, sys, time

rounds, pairs = int(sys.argv[1]), int(sys.argv[2])
rows = [sys.argv[i:i + 3] for i in range(3, len(sys.argv), 3)]
null = os.open(os.devnull, os.O_RDWR)

def once(argv):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed")
    return wall / 1e6, (usage.ru_utime + usage.ru_stime) * 1e3

print(f"machine: {os.cpu_count()} CPUs; {rounds} rounds x {pairs} interleaved pairs")
for label, a, b in rows:
    a, b = a.split(), b.split()
    for _ in range(5):
        once(a); once(b)
    figures = {"wall": ([], [], []), "cpu": ([], [], [])}
    for _ in range(rounds):
        runs = [(once(a), once(b)) for _ in range(pairs)]
        for k, (kind, (ta, tb, ratios)) in enumerate(figures.items()):
            ma = statistics.median(r[0][k] for r in runs)
            mb = statistics.median(r[1][k] for r in runs)
            ta.append(ma); tb.append(mb); ratios.append(ma / mb)
    for kind, (ta, tb, ratios) in figures.items():
        print(f"{label}, {kind}: {os.path.basename(a[0])} {statistics.median(ta):.2f} ms, "
              f"{os.path.basename(b[0])} {statistics.median(tb):.2f} ms, "
              f"ratio {statistics.median(ratios):.2f} (rounds {min(ratios):.2f}-{max(ratios):.2f})")
PY
