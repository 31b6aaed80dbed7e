#!/usr/bin/env bash
# The seam check over a small tree: the real platform/os plus one file of
# each layer. It passes on a clean tree and fails on each planted use of the
# operating system outside its owner.
#   check_headers_test.sh <source folder>
#
# One python process copies the tree once and runs the check in-process for
# every case, planting a line and taking it back: a start of python and a
# copy of platform/os per case made the test take minutes on a busy machine.
set -euo pipefail
exec python3 - "$1" <<'EOF'
import contextlib
import importlib.util
import io
import os
import shutil
import sys
import tempfile

src = sys.argv[1]
spec = importlib.util.spec_from_file_location(
    "check_headers", os.path.join(src, "scripts", "check-headers.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

work = tempfile.mkdtemp()
tree = os.path.join(work, "tree")


def write(rel, text):
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def run_check():
    """'pass' or 'fail', and what the check printed."""
    out = io.StringIO()
    saved = sys.argv
    sys.argv = ["check-headers.py", "--root", tree]
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            code = check.main()
    finally:
        sys.argv = saved
    return ("pass" if code == 0 else "fail"), out.getvalue()


try:
    shutil.copytree(os.path.join(src, "platform", "os"), os.path.join(tree, "platform", "os"))
    for folder in ("tools/zbreg", "bench"):
        os.makedirs(os.path.join(tree, folder), exist_ok=True)
    write("common/zblib/clean.cc", '#include <cstdio>\n#include <cstring>\n#include <strings.h>\n'
          '#include "platform/os/file.h"\nint f() { return 0; }\n')
    write("include/shared/clean.h", '#pragma once\n// getenv( in a comment, "getenv(" in text\n'
          '#include <string>\n')
    # Outside the library: tests and peers may talk to Linux.
    write("tests/os/t_test.cc", '#include <unistd.h>\n#include <sqlite3.h>\n'
          'const char* v = getenv("X");\n')
    write("bench/b.cc", "#include <fcntl.h>\n")

    failures = 0
    got, out = run_check()
    if got != "pass":
        print(f"FAIL: clean tree with the real platform/os: check says {got}, want pass\n{out}")
        failures += 1

    # Planted uses: <file relative to the tree>, <line to add>
    cases = [
        ("common/zblib/clean.cc", "#include <unistd.h>"),
        ("common/zblib/clean.cc", "#include <sys/stat.h>"),
        ("common/zblib/clean.cc", "  #  include <linux/futex.h>"),
        ("include/shared/clean.h", "#include <netdb.h>"),
        ("tools/zbreg/main.cc", "#include <dlfcn.h>"),
        ("examples/host.cc", "#include <pthread.h>"),
        ("platform/hxutils/x.cc", "#include <fcntl.h>"),
        ("platform/zbfocus/x.cc", "#include <syslog.h>"),
        ("common/zblib/clean.cc", 'const char* home = std::getenv("HOME");'),
        ("common/zblib/clean.cc", 'const char* home = secure_getenv("HOME");'),
        ("common/zblib/clean.cc", '#include "platform/os/registry_store.h"'),
        ("platform/os/file.cc", "#include <sqlite3.h>"),
        ("platform/os/thread.cc", "#include <unicode/timezone.h>"),
        ("platform/os/file.h", "#include <unistd.h>"),
    ]
    for rel, line in cases:
        path = os.path.join(tree, rel)
        before = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                before = f.read()
        write(rel, (before or "") + line + "\n")
        got, out = run_check()
        if before is None:
            os.remove(path)
        else:
            write(rel, before)
        if got != "fail":
            print(f"FAIL: {line} in {rel}: check says {got}, want fail\n{out}")
            failures += 1
finally:
    shutil.rmtree(work, ignore_errors=True)

if failures:
    sys.exit(1)
print(f"seam check passes a clean tree and catches {len(cases)} planted uses")
EOF
