#!/usr/bin/env python3
"""Keeps a terminate (pthread_cancel, TerminateThread) from stopping the process.

Fails (exit 1, one line per finding) on either of:
- a `catch (...)` that would swallow a terminate's unwind: it must follow a
  `catch (const abi::__forced_unwind&) { throw; }` of the same try, or end
  its own block with an unconditional `throw;`. glibc ends the process when
  the unwind is caught and not rethrown.
- a cancellation point of the C library called in the Free of an owner of
  platform/os/scoped_handle.h (`XxxTraits::Free`, `ScopedMapping::reset`):
  these run in destructors, and an unwind that starts inside a noexcept
  destructor ends the process. A body holding a `CancelGuard` may call them.

  check-cancel-safety.py [--root DIR]

DIR is the source tree (default: this repository). bench/, tests/ and fuzz/
are not checked. Calls are matched by name, in the bodies themselves:
functions of ours that they call are not followed.
"""
import argparse
import os
import re
import sys

SCOPE = ("platform", "common", "include", "tools", "examples", "NewInstaller")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
HANDLE_SOURCES = ("platform/os/scoped_handle.h", "platform/os/scoped_handle.cc")

# The C library's cancellation points (glibc; fcntl counts, though only its
# waiting commands act) and the stdio calls that may write or close.
CANCELLATION_POINTS = (
    "accept", "accept4", "clock_nanosleep", "close", "connect", "creat", "epoll_pwait",
    "epoll_wait", "fcntl", "fdatasync", "fsync", "getrandom", "lockf", "mq_receive",
    "mq_send", "mq_timedreceive", "mq_timedsend", "msgrcv", "msgsnd", "msync", "nanosleep",
    "open", "open64", "openat", "openat64", "pause", "poll", "ppoll", "pread", "pread64",
    "preadv", "pselect", "pthread_cond_clockwait", "pthread_cond_timedwait",
    "pthread_cond_wait", "pthread_join", "pthread_timedjoin_np", "pwrite", "pwrite64",
    "pwritev", "read", "readv", "recv", "recvfrom", "recvmsg", "select", "sem_clockwait",
    "sem_timedwait", "sem_wait", "send", "sendmsg", "sendto", "sigsuspend", "sigtimedwait",
    "sigwait", "sigwaitinfo", "sleep", "system", "tcdrain", "usleep", "wait", "wait3", "wait4",
    "waitid", "waitpid", "write", "writev", "fclose", "fflush", "fputs", "fwrite", "fprintf",
)
CALL = re.compile(r"(?<![\w.>])(?:::|std::)?(%s)\s*\(" % "|".join(CANCELLATION_POINTS))
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
FORCED = re.compile(r"^\s*(?:const\s+)?abi::__forced_unwind\s*&\s*\w*\s*$")
FREE = re.compile(r"\b(\w+Traits::Free|ScopedMapping::reset)\s*\([^;{)]*\)[^;{]*\{")


def strip(text):
    """The text with comments and string and character literals blanked,
    lengths and line breaks kept, so offsets still match."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def match_forward(text, i, open_c, close_c):
    """Index just past the bracket that closes the one at text[i]."""
    depth = 0
    for j in range(i, len(text)):
        if text[j] == open_c:
            depth += 1
        elif text[j] == close_c:
            depth -= 1
            if depth == 0:
                return j + 1
    return len(text)


def match_backward(text, i, open_c, close_c):
    """Index of the bracket that opens the one at text[i]."""
    depth = 0
    for j in range(i, -1, -1):
        if text[j] == close_c:
            depth += 1
        elif text[j] == open_c:
            depth -= 1
            if depth == 0:
                return j
    return -1


def previous_clauses_rethrow(text, at):
    """Whether a catch clause before the one starting at `at`, in the same
    try, is `catch (abi::__forced_unwind&) { throw; }`."""
    j = at
    while True:
        j -= 1
        while j >= 0 and text[j].isspace():
            j -= 1
        if j < 0 or text[j] != "}":
            return False
        body_open = match_backward(text, j, "{", "}")
        body = text[body_open + 1:j]
        k = body_open - 1
        while k >= 0 and text[k].isspace():
            k -= 1
        if k < 0 or text[k] != ")":
            return False  # the try's own block: no more clauses
        paren_open = match_backward(text, k, "(", ")")
        declaration = text[paren_open + 1:k]
        k = paren_open - 1
        while k >= 0 and text[k].isspace():
            k -= 1
        if not text[:k + 1].endswith("catch"):
            return False
        if FORCED.match(declaration):
            return re.fullmatch(r"\s*throw\s*;\s*", body) is not None
        j = k - len("catch") + 1


def ends_with_rethrow(body):
    """Whether the block's own statements (not a nested one, not an if's)
    end with `throw;`."""
    depth = 0
    for m in re.finditer(r"[{}]|\bthrow\s*;", body):
        if m.group(0) == "{":
            depth += 1
        elif m.group(0) == "}":
            depth -= 1
        elif depth == 0:
            before = body[:m.start()].rstrip()
            if (not before or before[-1] in ";{}") and not body[m.end():].strip():
                return True
    return False


def check_catches(rel, text, findings):
    for m in CATCH_ALL.finditer(text):
        body_end = match_forward(text, m.end() - 1, "{", "}")
        body = text[m.end():body_end - 1]
        if previous_clauses_rethrow(text, m.start()) or ends_with_rethrow(body):
            continue
        line = text.count("\n", 0, m.start()) + 1
        findings.append("%s:%d: catch (...) swallows a terminate's unwind: add "
                        "catch (const abi::__forced_unwind&) { throw; } before it" % (rel, line))


def check_frees(rel, text, findings):
    for m in FREE.finditer(text):
        body_end = match_forward(text, m.end() - 1, "{", "}")
        body = text[m.end():body_end - 1]
        if re.search(r"\bCancelGuard\b", body):
            continue
        for call in CALL.finditer(body):
            line = text.count("\n", 0, m.end() + call.start()) + 1
            findings.append("%s:%d: %s calls %s, a cancellation point, in a destructor's "
                            "path: use the raw system call or hold a CancelGuard"
                            % (rel, line, m.group(1), call.group(1)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    findings = []
    for top in SCOPE:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = strip(f.read())
                check_catches(rel, text, findings)
                if rel in HANDLE_SOURCES:
                    check_frees(rel, text, findings)
    for line in sorted(findings):
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
