#!/usr/bin/env bash
# Compile-only clang pass over the library (platform/, common/, tools/,
# examples/) with -Wthread-safety -Werror: every lock annotation
# (platform/os/thread_annotations.h) is checked, nothing is linked.
#   check-thread-safety.sh [build folder]   (default: <repo>/build-tsa)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/build-tsa}
CC=clang CXX=clang++ cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARROWBY_BUILD_TESTS=OFF -DTARROWBY_BUILD_BENCH=OFF -DTARROWBY_BUILD_EXAMPLES=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$dir/compile_commands.json" "$here" >"$dir/thread-safety-commands" <<'PY'
import json, os, shlex, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    # Sources generated at build time hold no locks, and a compile-only pass never makes them.
    if e["file"].startswith(e["directory"]) and not os.path.exists(e["file"]):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        # GCC-only flags of the normal build.
        if a in ("-c", "-MD", "-MMD", "-fno-gnu-unique"):
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wno-unknown-warning-option", "-Wthread-safety", "-Werror"]
    print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(a) for a in out))
PY
jobs=$(nproc)
# One line per source; a failure prints clang's diagnostics and fails the run.
xargs -P "$jobs" -d '\n' -I{} bash -c '{}' <"$dir/thread-safety-commands"
echo "thread-safety: $(wc -l <"$dir/thread-safety-commands") sources clean"
