#!/usr/bin/env python3
"""Keeps platform/os the one door to the operating system.

Fails (exit 1, one line per finding) when a file of the library or of its
examples includes a system header of an operating-system facility outside
the platform/os file that owns it, or reads the environment outside os.

  check-headers.py [--root DIR]

DIR is the source tree to check (default: this repository). bench/, tests/
and fuzz/ are outside the library and are not checked: peers and tests may
talk to Linux directly. Plain C and C++ headers (<cstdio>, <cstring>,
<ctime>, <cerrno>, <strings.h>, ...) are fine everywhere.
"""
import argparse
import fnmatch
import os
import re
import sys

# Folders that must keep the rule, relative to the root.
SCOPE = ("platform", "common", "include", "tools", "examples", "NewInstaller")

# System headers of operating-system facilities (patterns over the name
# between the angle brackets).
FACILITY = (
    "fcntl.h", "unistd.h", "dirent.h", "dlfcn.h", "link.h", "pthread.h",
    "signal.h", "poll.h", "spawn.h", "syslog.h", "netdb.h", "pwd.h", "grp.h",
    "shadow.h", "termios.h", "sched.h", "semaphore.h", "mqueue.h", "ftw.h",
    "glob.h", "wordexp.h", "ifaddrs.h", "utmp.h", "utmpx.h", "aio.h",
    "sys/*", "linux/*", "asm/*", "arpa/*", "netinet/*", "net/*",
    "security/*", "sqlite3.h", "unicode/*", "zip.h",
)

# Headers that one or two files own alone (nothing else, not even another
# os file, may include them).
OWNED = {
    # The store files, HxSQLite's reader of other programs' databases, the
    # guard both open others' databases with, and the store's guarded VFS.
    "sqlite3.h": ("platform/os/registry_store.h", "platform/os/registry_store.cc",
                  "platform/os/registry.cc", "platform/os/registry_cache.cc",
                  "platform/os/sqlite_guard.cc", "platform/os/sqlite_guarded_vfs.cc",
                  "platform/hxsqlite/hx_sqlite.cc"),
    "unicode/*": ("platform/os/icu/zone_source_icu.cc", "platform/os/icu/locale_source_icu.cc"),
    # libzip stays in the archive module that hxutils loads on first use.
    "zip.h": ("platform/hxutils/zip/zip_module.cc",),
    "dlfcn.h": ("platform/os/module.cc",),
    "link.h": ("platform/os/module.cc",),
    "netdb.h": ("platform/os/host_lookup.h", "platform/os/host_lookup.cc"),
    "spawn.h": ("platform/os/process.cc",),
}

# Any other facility header may be included by a source file of os.
OS_SOURCES = "platform/os/*.cc"

# os headers are included by the layers above, so they carry no system header,
# except where a type of their interface needs one:
HEADER_EXCEPTIONS = {
    # The shared segment holds process-shared pthread mutexes and pid_t.
    "platform/os/kernel_object_segment.h": ("pthread.h", "sys/types.h"),
    # The store's connection owner holds sqlite3 handles; os-only header.
    "platform/os/registry_store.h": ("sqlite3.h", "sys/types.h"),
    # The callers' records of the host and service look-ups hold the entries.
    "platform/os/host_lookup.h": ("netdb.h",),
}

# os headers that carry system headers or os internals: only os includes them.
OS_PRIVATE = ("platform/os/registry_store.h", "platform/os/kernel_object_segment.h",
              "platform/os/*_internal.h")

# The environment is an os facility too.
ENV_CALL = re.compile(r"\b(?:secure_getenv|getenv|setenv|unsetenv|putenv|clearenv)\s*\(")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def header_allowed(path, header):
    for pattern, owners in OWNED.items():
        if fnmatch.fnmatchcase(header, pattern):
            return path in owners
    if header in HEADER_EXCEPTIONS.get(path, ()):
        return True
    return fnmatch.fnmatchcase(path, OS_SOURCES)


def strip_comments(line, in_block):
    """The code of `line` without comments and string literals, and whether a
    block comment is still open at its end."""
    out = []
    i = 0
    while i < len(line):
        if in_block:
            end = line.find("*/", i)
            if end < 0:
                return "".join(out), True
            i = end + 2
            in_block = False
        elif line.startswith("//", i):
            break
        elif line.startswith("/*", i):
            in_block = True
            i += 2
        elif line[i] == '"':
            j = i + 1
            while j < len(line) and line[j] != '"':
                j += 2 if line[j] == "\\" else 1
            out.append('""')
            i = j + 1
        else:
            out.append(line[i])
            i += 1
    return "".join(out), in_block


def check_file(root, path):
    findings = []
    in_os = fnmatch.fnmatchcase(path, "platform/os/*")
    in_block = False
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            include = INCLUDE.match(line)
            if include and not in_block:
                header = include.group(1).strip()
                if matches(header, FACILITY) and not header_allowed(path, header):
                    findings.append(f"{path}:{number}: includes <{header}> outside its owner in platform/os")
                elif matches(header, OS_PRIVATE) and not in_os:
                    findings.append(f"{path}:{number}: includes {header}, private to platform/os")
                continue
            code, in_block = strip_comments(line, in_block)
            if not in_os and ENV_CALL.search(code):
                findings.append(f"{path}:{number}: reads the environment outside platform/os")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    root = os.path.abspath(parser.parse_args().root)
    findings = []
    for top in SCOPE:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.relpath(os.path.join(folder, name), root)
                    findings += check_file(root, path.replace(os.sep, "/"))
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-headers: {len(findings)} use(s) of the operating system outside platform/os",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
