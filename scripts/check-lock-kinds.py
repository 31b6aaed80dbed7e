#!/usr/bin/env python3
"""Keeps every lock of the library one kind that fork() honours.

Above platform/os the library locks only with ZbCriticalSection (and the
monitor built beside it in zbsync) or zb::os::Mutex, whose fork handling is
platform/os/fork.h's. Fails (exit 1, one line per finding) on either of:
- another lock type outside platform/os: a std:: or pthread mutex, shared
  or timed mutex, condition variable, semaphore, once flag or spin lock
  (zbsync's own sources, which build the critical section and the monitor,
  excepted);
- a lock of the allowed kinds made at namespace scope, as a static, or on
  the heap behind a static, that does not say how a fork treats it: its name
  handed to HoldAcrossFork/ReplaceLockInChild or to
  zbfork::Abandon in the same file, or a comment right above it that says
  what the fork does ("fork").

  check-lock-kinds.py [--root DIR]

DIR is the source tree (default: this repository). Only the library's
sources are read: platform/ (but platform/os), common/ and include/.
"""
import argparse
import os
import re
import sys

SCOPE = ("platform", "common", "include")
EXCLUDED = ("platform/os/",)
KIND_SOURCES = ("include/shared/zblib/zbsync.h", "common/zblib/shared/zbsync.cc")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")

FOREIGN = re.compile(
    r"\b(std::(?:recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex"
    r"|std::condition_variable(?:_any)?|std::(?:counting|binary)_semaphore"
    r"|std::once_flag|std::call_once|std::latch|std::barrier"
    r"|pthread_(?:mutex|rwlock|spin|cond|once)_\w+|pthread_(?:mutex|rwlock|spinlock|cond|once)_t"
    r"|sem_t|sem_(?:wait|post|init|timedwait|trywait))\b")
KINDS = r"(?:ZbCriticalSection|zb::os::Mutex|os::Mutex|ZbMonitor)"
# A lock at namespace scope (no indentation) or a static one, made in place.
GLOBAL = re.compile(r"^(?:(?:static|constinit|inline|mutable)\s+)*" + KINDS + r"\s+(?:\w+::)*(\w+)\s*(?:;|\{|=)")
STATIC = re.compile(r"^\s+static\s+(?:(?:constinit|inline)\s+)*" + KINDS + r"\s+(\w+)\s*(?:;|\{|=)")
# A lock made on the heap behind a static pointer.
HEAP = re.compile(r"^\s*static\s+(?:auto|" + KINDS + r")\s*\*\s*(?:const\s+)?(\w+)\s*=\s*new\s+" + KINDS)


def strip_comment_and_texts(line):
    line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
    cut = line.find("//")
    return line if cut < 0 else line[:cut]


def says_how_fork_treats(lines, index, name, text):
    if re.search(r"(?:HoldAcrossFork|ReplaceLockInChild)\s*<\s*&(?:\w+::)*" +
                 re.escape(name) + r"\b", text):
        return True
    if re.search(r"\bAbandon\s*\(\s*(?:\w+(?:\.|->))*" + re.escape(name) + r"\b", text):
        return True
    i = index - 1
    while i >= 0 and lines[i].strip().startswith("//"):
        if "fork" in lines[i].lower():
            return True
        i -= 1
    return "fork" in lines[index].lower() and "//" in lines[index]


def check_file(rel, text):
    findings = []
    lines = text.split("\n")
    kind_source = rel in KIND_SOURCES
    for n, raw in enumerate(lines):
        line = strip_comment_and_texts(raw)
        if not kind_source:
            for m in FOREIGN.finditer(line):
                findings.append("%s:%d: %s is not a lock kind fork() honours; use "
                                "ZbCriticalSection or zb::os::Mutex" % (rel, n + 1, m.group(1)))
        for pattern in (GLOBAL, STATIC, HEAP):
            m = pattern.match(line)
            if m and not says_how_fork_treats(lines, n, m.group(1), text):
                findings.append("%s:%d: lock %s does not say how a fork treats it "
                                "(HoldAcrossFork, ReplaceLockInChild, a fork step, ...)" %
                                (rel, n + 1, m.group(1)))
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    findings = []
    for top in SCOPE:
        for folder, _, files in os.walk(os.path.join(args.root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, args.root)
                if rel.startswith(EXCLUDED):
                    continue
                with open(path, encoding="utf-8", errors="replace") as f:
                    findings += check_file(rel, f.read())
    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
