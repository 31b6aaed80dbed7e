#!/usr/bin/env bash
# The terminate-safety check over one planted file per case: each swallowing
# catch-all and each cancellation point in a Free is found, and the forms
# that let the unwind go on (or hold terminates off) pass.
#   cancel_safety_test.sh <source folder>
set -euo pipefail
exec python3 - "$1" <<'PY'
import contextlib, importlib.util, io, os, shutil, sys, tempfile

spec = importlib.util.spec_from_file_location(
    "check", os.path.join(sys.argv[1], "scripts", "check-cancel-safety.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

CASES = [  # (name, file, text, expected)
    ("swallowing catch-all", "common/a.cc",
     "void f() { try { g(); } catch (...) { log(); } }", "fail"),
    ("rethrow only under a condition", "common/a.cc",
     "void f() { try { g(); } catch (...) { if (x) throw; log(); } }", "fail"),
    ("forced unwind caught but not rethrown", "common/a.cc",
     "void f() { try { g(); } catch (const abi::__forced_unwind&) { log(); } catch (...) {} }",
     "fail"),
    ("forced unwind rethrown first", "common/a.cc",
     "void f() { try { g(); } catch (const abi::__forced_unwind&) { throw; }\n"
     " catch (const std::exception& e) { log(e); } catch (...) { log(); } }", "pass"),
    ("catch-all that ends with a rethrow", "platform/a.h",
     "void f() { try { g(); } catch (...) { undo(); throw; } }", "pass"),
    ("catch-all in a comment or a text", "common/a.cc",
     "// catch (...) {}\nconst char* t = \"catch (...) {}\";", "pass"),
    ("close in a Free", "platform/os/scoped_handle.cc",
     "void FdTraits::Free(int fd) { ::close(fd); }", "fail"),
    ("waitpid in a Free", "platform/os/scoped_handle.cc",
     "void ChildTraits::Free(int32_t pid) { while (waitpid(pid, nullptr, 0) < 0) {} }", "fail"),
    ("raw system call in a Free", "platform/os/scoped_handle.cc",
     "void FdTraits::Free(int fd) { ::syscall(SYS_close, fd); }", "pass"),
    ("guarded Free", "platform/os/scoped_handle.cc",
     "void FdTraits::Free(int fd) { const CancelGuard g; close(fd); }", "pass"),
]

failed = 0
for name, rel, text, expected in CASES:
    tree = tempfile.mkdtemp()
    try:
        os.makedirs(os.path.join(tree, os.path.dirname(rel)))
        with open(os.path.join(tree, rel), "w") as f:
            f.write(text + "\n")
        out = io.StringIO()
        saved = sys.argv
        sys.argv = ["check", "--root", tree]
        try:
            with contextlib.redirect_stdout(out):
                got = "pass" if check.main() == 0 else "fail"
        finally:
            sys.argv = saved
    finally:
        shutil.rmtree(tree)
    if got != expected:
        failed += 1
        print("FAIL %s: expected %s, got %s\n%s" % (name, expected, got, out.getvalue()))
    else:
        print("ok   %s" % name)
sys.exit(1 if failed else 0)
PY
