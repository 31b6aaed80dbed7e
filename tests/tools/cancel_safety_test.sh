#!/usr/bin/env bash
# The terminate-safety check over one planted file per case: each swallowing
# catch-all and each cancellation point in a Free is found, and the forms
# that let the unwind go on (or hold terminates off) pass.
#   cancel_safety_test.sh <source folder>
set -euo pipefail
exec python3 - "$1" <<'PY'
import os, sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "tools"))
import planted_cases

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

sys.exit(planted_cases.run(sys.argv[1], "check-cancel-safety.py", CASES))
PY
