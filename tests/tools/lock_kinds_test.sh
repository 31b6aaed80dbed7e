#!/usr/bin/env bash
# The lock-kind check over one planted file per case: each lock type the
# fork cannot honour and each process-wide lock that does not say what a
# fork does is found; the library's own forms pass.
#   lock_kinds_test.sh <source folder>
set -euo pipefail
exec python3 - "$1" <<'PY'
import os, sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(sys.argv[1], "tests", "tools"))
import planted_cases

CASES = [  # (name, file, text, expected)
    ("std::mutex above platform/os", "common/a.cc", "std::mutex m;", "fail"),
    ("recursive mutex member", "include/a.h", "class A {\n  std::recursive_mutex m_;\n};", "fail"),
    ("shared mutex", "platform/hxutils/a.cc", "std::shared_mutex m;", "fail"),
    ("condition variable", "common/a.cc", "  std::condition_variable cv;", "fail"),
    ("once flag", "common/a.cc", "void f() {\n  static std::once_flag once;\n}", "fail"),
    ("pthread mutex", "common/a.cc", "pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;", "fail"),
    ("std::mutex inside platform/os", "platform/os/a.cc", "std::mutex m;", "pass"),
    ("std::mutex in a comment", "common/a.cc", "// not a std::mutex here", "pass"),
    ("global section without a word on fork", "common/a.cc", "ZbCriticalSection g_lock;", "fail"),
    ("static heap section without a word on fork", "common/a.cc",
     "ZbCriticalSection& L() {\n  static auto* lock = new ZbCriticalSection;\n  return *lock;\n}",
     "fail"),
    ("global mutex held across fork", "common/a.cc",
     "zb::os::Mutex g_mu;\nvoid f() { zb::os::HoldAcrossFork<&g_mu>(); }", "pass"),
    ("global section held across fork by its accessor", "common/a.cc",
     "ZbCriticalSection g_lock;\nZbCriticalSection& L() {\n"
     "  zb::os::HoldAcrossFork<&g_lock, zb::os::kForkOrderComponentLeaf>();\n  return g_lock;\n}",
     "pass"),
    ("global mutex made anew in a child", "common/a.cc",
     "zb::os::Mutex g_mu;\nvoid f() { zb::os::ReplaceLockInChild<&g_mu>(); }", "pass"),
    ("global lock whose comment says what a fork does", "common/a.cc",
     "// Held only inside a fork step.\nZbCriticalSection g_lock;", "pass"),
    ("a member section", "include/a.h", "class A {\n  ZbCriticalSection lock_;\n};", "pass"),
]

sys.exit(planted_cases.run(sys.argv[1], "check-lock-kinds.py", CASES))
PY
