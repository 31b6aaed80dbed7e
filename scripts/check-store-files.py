#!/usr/bin/env python3
"""Keeps the files beside a store's databases in the store's VFS.

Fails (exit 1, one line per finding) on:
- an SQLite open in the library that does not name one of the store's VFSes
  (GuardedIndexVfs, PlainStoreVfs, StoreVfsWithPausedSleeps) or the
  in-memory image's (MemoryImageVfs): sqlite3_open and sqlite3_open16
  always (they take the default VFS), sqlite3_open_v2 unless its VFS
  argument is a call of one of those, or a name the function sets from
  one. The default VFS opens a database's log, index and journal by name
  and takes whatever stands there;
- a name derived from a database's (its log "-wal", index "-shm", rollback
  journal "-journal", or a temporary ".new.") handed to a system call, or
  to one of the file layer's doors, by its path: a look or an act by name
  decides nothing about what SQLite opens through its VFS, whose judgement
  works in the folder's descriptor. The same calls relative to a held
  folder (a descriptor other than AT_FDCWD) take a last name there and are
  fine;
- the machine's list of locks ("/proc/locks") read by the library: the
  kernel holds every file lock of the machine while one reads it, so a
  read on a store's road stalls every store and lock file of every
  process. A process's own locks on a file are read from the fdinfo of its
  own descriptors.

  check-store-files.py [--root DIR] [--allow FILE:FUNCTION[:ROW] ...] [--rows FILE]

DIR is the source tree (default: this repository). Checked: C and C++
sources under platform/, common/, tools/ and NewInstaller/. --allow replaces
the allow list below and --rows the file of rows (for the check's own
test).

A derived name is found, per file, as a string literal holding one of the
marks above, a name (a variable, or a member by its last name) set from an
expression holding one, a function returning std::string whose body holds
one, or an expression built from those; it is a finding where it stands in
the path argument of a call below.

An allow entry names a file and a function as its definition spells it, and
the row of tests/os/registry_beside_files_mt_test.cc (a test's name) that
plants what the reason rules out; an entry whose row is not there fails. An
entry whose row is PENDING-ROW stands for a finding in a file other work is
rewriting now (reported on every run, not a failure), to go when that work
lands. An entry that allows nothing is reported (not a failure).
"""
import argparse
import importlib.util
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("root_names",
                                               os.path.join(HERE, "check-root-names.py"))
root_names = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(root_names)
mask, split_args, functions = root_names.mask, root_names.split_args, root_names.functions

SCOPE = ("platform", "common", "tools", "NewInstaller")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")
ROWS_TEST = "tests/os/registry_beside_files_mt_test.cc"
PENDING = "PENDING-ROW"

# (file, function, why the call there is safe or must stay for now, the row
# of ROWS_TEST that plants what the reason rules out, or PENDING-ROW).
ALLOW = (
    ("platform/os/sqlite_beside_files.cc", "IndexHeld",
     "whether any process maps an index, asked only of an entry one who may not write the "
     "store left beside it, never on a read's or write's road",
     "AWriterTheAccountsDoNotListKeepsHerCommits"),
)

# SQLite's VFSes of the store and of an in-memory image.
STORE_VFS = re.compile(r"^(?:zb::os::)?(?:GuardedIndexVfs|PlainStoreVfs|StoreVfsWithPausedSleeps|"
                       r"MemoryImageVfs)\s*\(\s*\)$")
SQLITE_OPEN = re.compile(r"\b(sqlite3_open|sqlite3_open16|sqlite3_open_v2)\s*\(")
MACHINE_LOCKS = re.compile(r'"/proc/locks"')
DERIVED_MARK = re.compile(r'"[^"\n]*(?:-wal|-shm|-journal|\.new\.)[^"\n]*"')

# Calls that take a path, with the argument index of the path; for the *at
# forms, (folder argument, path argument): a path relative to a held folder
# is a last name there.
PATH_CALLS = {
    **{n: 0 for n in ("stat", "stat64", "lstat", "lstat64", "access", "eaccess", "euidaccess",
                      "open", "open64", "creat", "creat64", "unlink", "remove", "truncate",
                      "truncate64", "chmod", "chown", "lchown", "mkdir", "rmdir", "opendir",
                      "fopen", "fopen64", "realpath", "readlink", "mkstemp", "mkostemp",
                      "statfs", "utime", "utimes", "lutimes", "setxattr", "getxattr",
                      "lsetxattr", "lgetxattr", "removexattr", "lremovexattr")},
    **{n: (0, 1) for n in ("rename", "link")},
    "symlink": 1,
    "inotify_add_watch": 1,
    # The file layer's doors that take a path.
    **{n: 0 for n in ("OpenRegularFile", "RtUnlink", "RtRemoveDirectory", "RtMakeDirectory",
                      "StatFile", "StatPath", "PathSize", "OpenDescriptor", "CreateFileBeside",
                      "MakeFolders", "OpenLockFileBeside")},
    **{n: (0, 1) for n in ("RtRename", "RtReplace", "RenameNoReplace")},
}
AT_CALLS = {
    **{n: ((0, 1),) for n in ("fstatat", "fstatat64", "statx", "faccessat", "openat", "openat64",
                              "unlinkat", "mkdirat", "fchmodat", "fchownat", "utimensat",
                              "readlinkat", "name_to_handle_at")},
    **{n: ((0, 1), (2, 3)) for n in ("renameat", "renameat2", "linkat")},
    "symlinkat": ((1, 2),),
}
CALL = re.compile(r"\b(" + "|".join(sorted(set(PATH_CALLS) | set(AT_CALLS), key=len,
                                           reverse=True)) + r")\s*\(")
WORD = re.compile(r"[A-Za-z_]\w*")
# A member set: `c->wal = expr`, `hive.index = expr` (known by its last name
# in the whole file).
MEMBER_SET = re.compile(r"(?:->|\.)\s*([A-Za-z_]\w*)\s*\+?=(?!=)")
# A local set: `std::string wal = expr`, `wal = expr`, `std::string wal(expr)`.
LOCAL_SET = re.compile(r"^\s*(?:(?:const\s+)?[\w:<>]+[\s*&]+)?([A-Za-z_]\w*)\s*(?:\+?=(?!=)|\()")


def statements(text):
    return re.split(r"[;{}]", text)


def derived_names(raw, code, spans):
    """The members (file-wide) and each function's locals that hold a
    derived name, and the functions that return one."""
    makers = set()
    for start, end, name in spans:
        header = code[max(0, start - 300):start]
        short = name.split("::")[-1]
        if re.search(r"std::string\s+[\w:]*\b" + re.escape(short) + r"\s*\(", header) and \
                DERIVED_MARK.search(raw[start:end]):
            makers.add(short)
    members, locals_of = set(), {}
    # Each function's parameter names, by its last name (a call hands a
    # derived name on to them).
    params = {}
    for start, end, name in spans:
        short = name.split("::")[-1]
        head = code[max(0, start - 600):start]
        at = head.rfind(short + "(")
        if at < 0:
            at = head.rfind(short + " (")
        if at < 0:
            continue
        open_paren = head.index("(", at)
        args, _ = split_args(head, head, open_paren)
        names = []
        for a in args:
            a = a.split("=")[0].strip()
            w = WORD.findall(a)
            names.append(w[-1] if w else "")
        params.setdefault(short, []).append((start, names))

    def enclosing_start(offset):
        best = None
        for start, end, _ in spans:
            if start <= offset <= end and (best is None or start > best):
                best = start
        return best

    changed = True
    while changed:
        changed = False
        for short, defs in params.items():
            for m in re.finditer(r"\b" + re.escape(short) + r"\s*\(", code):
                before = code[max(0, m.start() - 2):m.start()]
                if before.endswith(".") or before.endswith(">"):
                    continue
                caller = enclosing_start(m.start())
                if caller is None:
                    continue
                known = members | locals_of.get(caller, set())
                args, _ = split_args(code, raw, m.end() - 1)
                for start, names in defs:
                    mine = locals_of.setdefault(start, set())
                    for i, a in enumerate(args):
                        if i < len(names) and names[i] and names[i] not in mine and \
                                mentions_derived(a, known, makers):
                            mine.add(names[i])
                            changed = True
        for start, end, name in spans:
            mine = locals_of.setdefault(start, set())
            for statement in statements(raw[start + 1:end]):
                known = members | mine
                m = MEMBER_SET.search(statement)
                if m and m.group(1) not in members and \
                        mentions_derived(statement[m.end():], known, makers):
                    members.add(m.group(1))
                    changed = True
                m = LOCAL_SET.match(statement)
                if m and m.group(1) not in mine and m.group(1) not in ("return", "if", "for",
                                                                          "while", "switch") and \
                        mentions_derived(statement[m.end():], known, makers):
                    mine.add(m.group(1))
                    changed = True
    return members, locals_of, makers


def mentions_derived(text, names, makers):
    if DERIVED_MARK.search(text):
        return True
    masked = re.sub(r'"[^"\n]*"', '""', text)
    for m in WORD.finditer(masked):
        word = m.group(0)
        if word in names:
            return True
        if word in makers and masked[m.end():].lstrip().startswith("("):
            return True
    return False


def vfs_names_set(body_raw):
    """Names the function sets from one of the store's VFSes (`const char*
    vfs = guarded ? GuardedIndexVfs() : plain;`, `plain = PlainStoreVfs()`)."""
    ok = set()
    changed = True
    while changed:
        changed = False
        for m in re.finditer(r"([A-Za-z_]\w*)\s*=\s*([^;]+);", body_raw):
            if m.group(1) in ok:
                continue
            parts = re.split(r"[?:]", m.group(2))
            values = [p.strip() for p in parts[1:]] if "?" in m.group(2) else [m.group(2).strip()]
            if values and all(STORE_VFS.match(v) or v in ok for v in values):
                ok.add(m.group(1))
                changed = True
    return ok


def check_file(root, path):
    rel = os.path.relpath(path, root)
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    code = mask(raw)
    # The text with comments blanked and string literals kept.
    raw = "".join(r if m != " " else m for r, m in zip(raw, code))
    spans = functions(code)

    def enclosing(offset):
        best = None
        for start, end, name in spans:
            if start <= offset <= end and (best is None or start > best[0]):
                best = (start, end, name)
        return best

    findings = []
    members, locals_of, makers = derived_names(raw, code, spans)

    def names_at(offset):
        fn = enclosing(offset)
        return members | (locals_of.get(fn[0], set()) if fn else set())

    def report(offset, message):
        fn = enclosing(offset)
        line = code.count("\n", 0, offset) + 1
        findings.append((rel, line, fn[2] if fn else "", message))

    for m in SQLITE_OPEN.finditer(code):
        before = code[max(0, m.start() - 2):m.start()]
        if before.endswith(".") or before.endswith(">"):
            continue
        if m.group(1) != "sqlite3_open_v2":
            report(m.start(), f"{m.group(1)} takes SQLite's default VFS")
            continue
        args, _ = split_args(code, raw, m.end() - 1)
        vfs = args[3] if len(args) > 3 else ""
        fn = enclosing(m.start())
        allowed = vfs_names_set(raw[fn[0]:fn[1]]) if fn else set()
        if not (STORE_VFS.match(vfs) or vfs in allowed):
            report(m.start(), f"sqlite3_open_v2 with VFS \"{vfs}\", not one of the store's")

    for m in MACHINE_LOCKS.finditer(raw):
        report(m.start(), "reads the machine's list of locks, which holds every file lock of "
               "the machine while it is read")

    for m in CALL.finditer(code):
        name = m.group(1)
        before = code[max(0, m.start() - 64):m.start()].rstrip()
        if before.endswith(".") or before.endswith("->"):
            continue
        if before.endswith("::") and not re.search(r"(?:^|[^\w:])(?:std|zb::os|os)?::$", before):
            continue
        if re.search(r"\b(?:int|bool|void|uint32_t|auto|char)\s*\**$", before):
            continue  # a declaration of a function of that name
        args, _ = split_args(code, raw, m.end() - 1)
        paths = []
        if name in PATH_CALLS:
            where = PATH_CALLS[name]
            for i in (where if isinstance(where, tuple) else (where,)):
                if i < len(args):
                    paths.append(args[i])
        else:
            for folder, i in AT_CALLS[name]:
                if i < len(args) and folder < len(args) and args[folder] == "AT_FDCWD":
                    paths.append(args[i])
        for arg in paths:
            if mentions_derived(arg, names_at(m.start()), makers):
                report(m.start(), f"{name} of a derived name by its path ({arg})")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.dirname(HERE))
    parser.add_argument("--allow", nargs="*", default=None)
    parser.add_argument("--rows", default=ROWS_TEST, help="the file of rows, under DIR")
    options = parser.parse_args()
    root = options.root
    allow = ALLOW if options.allow is None else tuple(
        (e.split(":")[0], e.split(":")[1], "test entry",
         e.split(":")[2] if len(e.split(":")) > 2 else PENDING) for e in options.allow)
    rows_path = os.path.join(root, options.rows)
    rows = open(rows_path, encoding="utf-8").read() if os.path.exists(rows_path) else ""
    findings = []
    for top in SCOPE:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for file in sorted(files):
                if file.endswith(SOURCE_SUFFIXES):
                    findings += check_file(root, os.path.join(folder, file))
    failed = False
    used = set()
    for rel, line, fn, message in sorted(findings):
        entry = next((e for e in allow if e[0] == rel and e[1] == fn), None)
        if entry is None:
            print(f"{rel}:{line}: in {fn or '(file scope)'}: {message}")
            failed = True
            continue
        used.add(entry)
        if entry[3] == PENDING:
            print(f"{rel}:{line}: in {fn}: allowed for now ({entry[2]}): {message}",
                  file=sys.stderr)
    for entry in allow:
        if entry[3] != PENDING and not re.search(r"\b" + re.escape(entry[3]) + r"\b", rows):
            print(f"{entry[0]}: {entry[1]}: the allow entry names the row \"{entry[3]}\", which "
                  f"{ROWS_TEST} does not hold")
            failed = True
        if entry not in used:
            print(f"{entry[0]}: {entry[1]}: the allow entry allows nothing", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
