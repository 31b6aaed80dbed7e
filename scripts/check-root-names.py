#!/usr/bin/env python3
"""Keeps root from acting on names that other accounts can change.

Fails (exit 1, one line per finding) on a call in the library that acts on a
file by its name where a privileged process may run, since another account
can swap the name for a link, a FIFO or a different file between a check and
the act. Such work goes through descriptors instead (platform/os/file.h:
OpenRegularFile, OpenRegularFileAt, OpenFolderNoLink, CopyOwnerAndModeOpen,
DirectoryReader, ...).

  check-root-names.py [--root DIR] [--allow FILE:FUNCTION[:ROW] ...]

DIR is the source tree (default: this repository). Checked: C and C++
sources and headers under platform/, common/, tools/ (zbreg is run by root)
and NewInstaller/ (the installer launcher is). tests/, bench/, fuzz/ and
examples/ are not part of what root runs. --allow replaces the allow list
below (for the check's own test).

The rules, over the code with comments taken out and string contents masked:
- set by name: chmod, lchmod, chown, lchown, truncate, utime, utimes,
  lutimes; utimensat, fchmodat, fchownat unless the path is nullptr/NULL, or
  "" with AT_EMPTY_PATH (they then act on the descriptor);
- a status that follows a link: stat, stat64; fstatat and statx without
  AT_SYMLINK_NOFOLLOW (or a "" path with AT_EMPTY_PATH). lstat, fstat fine;
- links resolved by name: realpath, canonicalize_file_name;
- opens: open, open64, openat, openat64 are fine when their flags hold
  O_PATH, O_DIRECTORY, O_TMPFILE or O_CREAT with O_EXCL (none opens an
  existing file other than a folder for use), or when they open
  OpenedFolderName(fd), the name of a descriptor already opened O_PATH and
  typed; any other opens an existing file before its type is known, which
  a device acts on (a terminal pair made, a tape rewound), and is a finding. creat is
  always a finding; fopen, fopen64 and freopen are unless the mode has "x",
  and so is a std::ifstream, ofstream or fstream made on a name or opened on
  one by its open() member (a stream the file declares);
- folders changed by a path: rename, unlink, rmdir, remove (the one-argument
  C call), mkdir, link, symlink (its link's name; the target is only text),
  and renameat, renameat2, unlinkat, mkdirat, linkat, symlinkat on a name
  relative to AT_FDCWD. Each resolves every folder above the last name, so
  a folder on the way that another account can swap for a link moves root's
  act elsewhere (rename over, or unlink, a file of /etc). Relative to a
  descriptor of a folder held open the name is taken as a leaf there, and is
  fine, as is linkat of "" with AT_EMPTY_PATH;
- folders listed by a name that follows links: opendir (fdopendir is fine),
  and std::filesystem::directory_iterator and recursive_directory_iterator;
- std::filesystem: permissions, resize_file, canonical, weakly_canonical,
  and last_write_time with a time (the setter); remove, remove_all, rename,
  create_directory, create_directories, create_symlink,
  create_directory_symlink, create_hard_link, copy, copy_file,
  copy_symlink.
A path given as a literal under /proc/, /sys/ or /etc/ is fine for every
rule: the kernel makes those files, and only root writes /etc; so is
OpenedFolderName(fd), the name of an open descriptor, which reaches that
very file. A constexpr of the file in the flags counts as its value.

A call is one where the name is not a member (after . or ->), not qualified
by anything but std:: or ::, not declared (after a type name), and, for a
call only a system header declares (open, stat, chmod, ...), in a file that
includes that header (else it is a class's own member of that name). The
enclosing function is found by a scan of braces: a block whose header is a
name and a parenthesised list (balanced, not a keyword, not a lambda). A
finding inside a lambda belongs to the function around it.

- above platform/os, calls of the file layer's by-name doors (DOORS below:
  RtUnlink, RtReplace, RtRename, RenameNoReplace, RtRemoveDirectory,
  RtMakeDirectory, RtMakePrivateDirectory, RtMakeUniqueDirectory,
  CreateFileBeside, OpenPrivateAppendStream; OpenDescriptor unless the
  function asks for files_and_folders_only; MakeFolders and
  MakeFoldersAndOpen unless it asks for no_follow) and listings by name (DirectoryReader::Open, OpenFolder): each
  caller that hands a door a name in a folder others may write goes through
  a descriptor form, or is allowed with its reason.

Not seen: the open() member of a stream the file does not declare with its
std type (one of another file's, or spelled through an alias), a name
relative to a held folder that holds a slash, and a reader declared in
another file under a name without a trailing "_".

An allow entry names a file and a function as its definition spells it
("Class::Method" or "Function"), so a new call elsewhere in the same file
still fails, says in one line why the call is safe there, and names the row
of tests/zblib/root_paths_test.cc that plants what the reason rules out (an
entry whose row is not there fails). An entry whose
reason starts "PENDING:" stands for a finding in a file other work is
changing. An entry that allows nothing is reported (not a failure).
"""
import argparse
import os
import re
import sys

SCOPE = ("platform", "common", "tools", "NewInstaller")
SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp")

# (file, function, why the calls there are safe, what backs the reason). The
# last names a row (or a test) of tests/zblib/root_paths_test.cc that plants
# the link, FIFO, device or swapped folder the reason rules out, and must
# appear there; or KERNEL for files only the kernel makes (nothing to plant),
# NOT-SHIPPED for a build step, or PENDING-ROW for an entry of an area other
# work is changing, whose row is still to come (reported, not a failure).
ROOT_PATHS_TEST = "tests/zblib/root_paths_test.cc"
NO_ROW = ("KERNEL", "NOT-SHIPPED", "PENDING-ROW")
ALLOW = (
    # The file door itself.
    ("platform/os/file.cc", "OpenAtRetrying",
     "the open door's one call: a typed open (files_and_folders_only) reaches it only with O_PATH, "
     "O_CREAT|O_EXCL or the name of its own O_PATH descriptor (OpenTypedAt); an untyped open's "
     "flags are its caller's, and callers above platform/os are judged by the door rule",
     "OpenFile and the typed open"),
    ("platform/os/reopen.cc", "OpenRetrying",
     "the typed opens' reopen: it opens only the number of an O_PATH descriptor already typed "
     "(ReopenTyped), in the process's own descriptor folder, always O_NOCTTY|O_NONBLOCK",
     "OpenFile and the typed open"),
    ("platform/os/file.cc", "StatAt",
     "the status primitive: StatFile follows a link only when asked, StatOpenFile gives "
     "AT_EMPTY_PATH; a status opens nothing, so no FIFO or device acts",
     "PortableFile and listing"),
    ("platform/os/file.cc", "OpenFailure",
     "only picks the error number of an open that failed; nothing acts on what it finds",
     "CHxFile::Open and FXFile::ZBCreateFile"),
    ("platform/os/file.cc", "CopyFileOver",
     "a status following a link, relative to the target's folder held open, only picks the "
     "refusal of a target that is the source; a link at the target is refused next",
     "CopyFileOver and ZBCopyFile"),
    ("platform/os/file.cc", "MakeFolders",
     "the quick return for callers that accept links (no no_follow): a status, which makes and "
     "opens nothing; callers above platform/os ask for no_follow or are judged",
     "MakeFolders with an exact mode"),
    ("platform/os/file.cc", "OpenListingOf",
     "the by-name listing of a caller that is not root (its own view); root's listing is walked "
     "from a descriptor at every level",
     "PortableDirectory listing"),
    ("platform/os/file.cc", "RtRemoveDirectory",
     "the by-name call only for a last name \".\" or \"..\" (no entry to swap); otherwise the "
     "folder holding the name is opened once, never through a link another account placed, and "
     "the entry removed there",
     "the by-name doors and their callers"),
    ("platform/os/file.cc", "RtUnlink",
     "the by-name call only for a last name \".\" or \"..\" (no entry to swap); otherwise the "
     "folder holding the name is opened once, never through a link another account placed, and "
     "the entry removed there",
     "the by-name doors and their callers"),
    ("platform/os/file.cc", "MakeDirectoryEntry",
     "the by-name call only for a last name \".\" or \"..\" (no entry to swap); otherwise the "
     "folder holding the name is opened once, never through a link another account placed, and "
     "the folder made there",
     "the by-name doors and their callers"),
    # Callers above platform/os of the doors that take a path. Each door
    # opens the folder holding the name once, never through a link another
    # account placed, and acts on the entry there; what the callers add:
    ("platform/hxutils/fx_file.cc", "CopyFile",
     "removes a moved file's source through RtUnlink's door once CopyFileOver (which works "
     "through the target's folder held open) made the copy",
     "the by-name doors and their callers"),
    ("platform/hxutils/fx_file.cc", "ZBMoveFileEx",
     "MoveFileEx of the caller's names: both folders are opened once by the door, never "
     "through a link another account placed, and the entry renamed between them",
     "the by-name doors and their callers"),
    ("platform/hxutils/fx_file.cc", "RemoveFile",
     "DeleteFile of the caller's name through RtUnlink's door: the entry is removed in its "
     "folder, never what a link names",
     "the by-name doors and their callers"),
    ("platform/hxutils/fx_file.cc", "ZBFindFirstFile",
     "FindFirstFile of the caller's pattern: a listing reads names only and changes nothing",
     "PortableDirectory listing"),
    ("platform/hxutils/hx_file.cc", "CHxDirectory::Open",
     "a listing of the caller's folder: it reads names only and changes nothing",
     "PortableDirectory listing"),
    ("common/zblib/shared/directory_listing.cc", "DirectoryListing::Open",
     "a listing of the caller's folder: it reads names only and changes nothing",
     "PortableDirectory listing"),
    ("common/zbdatacrypt/zbc_passphrase.cc", "Zbc::importPassPhrase",
     "the secrets' folder is made through RtMakePrivateDirectory's door (0700, never under a "
     "link another account placed) and read only once OpenSecretFolder has checked it",
     "the by-name doors and their callers"),
    ("common/zblib/shared/kxfileutility.cc", "DebugFileForWriting",
     "the debug folder passes the trust rule first (EnsureTrustedLogFolder), and the stream "
     "opens without following a link or waiting, and keeps only a regular file of ours",
     "ZBTDebuggable::debug"),
    ("common/zblib/shared/kxfileutility_dir.cc", "ZBDirectory::removeFiles",
     "each listed name is removed through RtUnlink's door, in the folder opened again once "
     "and never through a link another account placed",
     "the by-name doors and their callers"),
    ("common/zblib/shared/kxfileutility_dir.cc", "zbSafeRename",
     "the rename of the caller's names through RenameNoReplace's door, never replacing",
     "the by-name doors and their callers"),
    ("common/zblib/shared/kxfileutility_dir.cc", "zbSafeRmdir",
     "rmdir of the caller's name through RtRemoveDirectory's door",
     "the by-name doors and their callers"),
    ("common/zblib/shared/zbutilities_file.cc", "myMkDir",
     "each level is made through RtMakeDirectory's door and, when it stood already, only "
     "asked after (a status, which acts on nothing)",
     "the by-name doors and their callers"),
    ("platform/os/registry_hives.cc", "HandOver",
     "PENDING: opens the copy's files in root's hives folder, which passed the trust rule and "
     "nobody else may write, so no device can stand there; to move to the typed open with the "
     "store's work",
     "RegLoadKey's hives folder"),
    ("platform/os/credentials.cc", "ReadFileSecurity",
     "reports what the name leads to, as GetFileSecurity does; nothing is set or opened "
     "through it, so a FIFO does not hold it", "ReadFileSecurity"),
    # Files of the kernel, which no account places.
    ("platform/os/mountinfo.cc", "ReadAll", "reads the kernel's mount table (a stand-in in tests)",
     "KERNEL"),
    ("platform/os/process_identity.cc", "ReadSmallFile", "reads /proc files of processes", "KERNEL"),
    ("platform/os/kernel_object_segment.cc", "ReadProcFile", "reads /proc files of processes",
     "KERNEL"),
    ("platform/os/kernel_object_segment.cc", "NoProcessMaps", "lists the processes in /proc",
     "KERNEL"),
    ("platform/os/block_devices.cc", "ReadAttribute",
     "reads sysfs attributes (a stand-in tree in tests)", "KERNEL"),
    ("platform/os/block_devices.cc", "Exists", "asks sysfs whether an attribute exists", "KERNEL"),
    ("platform/os/block_devices.cc", "DiskFolderOf",
     "sysfs names a disk's folder by its links; the result is only read", "KERNEL"),
    ("platform/os/cpu_limit.cc", "Exists",
     "asks the cgroup file system whether a control file exists", "KERNEL"),
    ("platform/os/cpu_limit.cc", "ReadText",
     "reads cgroup control files, which only the kernel makes", "KERNEL"),
    ("platform/os/cpu_limit.cc", "WriteText",
     "writes cgroup control files, which only the kernel makes, in root's own cgroup folder",
     "KERNEL"),
    ("platform/os/host_lookup.cc", "MacAddressList", "reads sysfs attributes of network interfaces",
     "KERNEL"),
    ("platform/os/system_info.cc", "GetOsReleaseField",
     "reads /usr/lib/os-release where /etc/os-release is missing; only root writes /usr", "KERNEL"),
    ("platform/os/cpu_limit.cc", "MakeFolder",
     "makes a group in root's own cgroup folder, which only root and the kernel change; lstat "
     "types what stands", "KERNEL"),
    # The shared objects' folder: /dev/shm is root's and sticky, so only the
    # account that made an entry there can move it; the names are leaves.
    ("platform/os/kernel_object.cc", "OpenExisting",
     "unlinks a leaf of /dev/shm, which no account can swap for a link on the way; an entry is "
     "removed, never what a link names", "a named object's /dev/shm leaf"),
    ("platform/os/kernel_object.cc", "RemoveNameOf",
     "unlinks a leaf of /dev/shm, which no account can swap for a link on the way, once lstat shows "
     "it is the object's own file", "closing a named object whose leaf changed"),
    ("platform/os/kernel_object.cc", "BuildNamed",
     "links /proc/self/fd/N, the object's own open file, to a leaf of the held /dev/shm "
     "descriptor", "creating named objects against a racing link"),
    # Names resolved on purpose, judged by what they reach.
    ("platform/os/drives.cc", "ResolvedRoot",
     "spells the drives folder (root's setting) as mountinfo does, to compare; opens nothing",
     "MountMemoryDrive"),
    ("platform/os/machine_keys.cc", "OpenInFolder",
     "opens by name only a new file (O_CREAT|O_EXCL) or a folder (O_DIRECTORY); anything that may "
     "stand there already goes through the typed open", "OpenFile and the typed open"),
    # Not run by the product.
    ("NewInstaller/make_splash_gif.cc", "main",
     "a build step that writes the splash into the build tree; never shipped or run as root",
     "NOT-SHIPPED"),
    ("platform/hxutils/hx_logger.cc", "NormaliseFolder",
     "only spells a log's name so that loggers of one file share a lock name; the file is "
     "reached through the checked folder's descriptor",
     "LogWriterWorksOnlyInTheFolderItChecked"),
    ("platform/os/registry_cache.cc", "Rewatch",
     "follows links as SQLite does for the same name; the result is compared by device, inode, size or times and nothing is opened, set or trusted by it",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_cache.cc", "OnlyDescriptorOf",
     "looks at the process's own descriptors through /proc/self/fd to compare device and inode; opens nothing",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_cache.cc", "AttachNow",
     "finds the file as SQLite spells it; its index is looked at in its folder and opened through the store's judgement (IndexDescriptor)",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_cache.cc", "StatInto",
     "follows links as SQLite does for the same name; the result is compared by device, inode, size or times and nothing is opened, set or trusted by it",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_cache.cc", "CheckOutside",
     "follows links as SQLite does for the same name; the result is compared by device, inode, size or times and nothing is opened, set or trusted by it",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "RealPath",
     "spells the file's real path as SQLite does for its log and index; the log is opened only as a regular file, and the index's name is only compared",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "OpenConn",
     "the connection keeps the device and inode SQLite opened and serves only while the name leads there (Conn::NameLeadsHere)",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "Conn::NameLeadsHere",
     "the name followed as SQLite follows it, compared by device and inode with the file the connection holds",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "OpenProbe",
     "refuses another account's store and a way another account may change (WayClosedToOthers) before SQLite opens the name",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "WayClosedToOthers",
     "the way was walked name by name first (WalkWay, lstat); these look at its end, as the kernel resolves it, to judge owner and mode",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "OpenTracked",
     "finds the file as SQLite will for the same name, to know whose index a new handle would share; compared by device and inode only",
     "RegLoadKey's hives folder"),
    ("platform/os/registry_store.cc", "OpenKeeper",
     "refuses another account's store and a way another account may change (WayClosedToOthers) before SQLite opens the name",
     "RegLoadKey's hives folder"),
)

SET_BY_NAME = ("chmod", "lchmod", "chown", "lchown", "truncate", "truncate64", "utime",
               "utimes", "lutimes")
AT_SETTERS = ("utimensat", "fchmodat", "fchownat")
FOLLOWING_STAT = ("stat", "stat64")
AT_STAT = ("fstatat", "fstatat64", "statx")
RESOLVERS = ("realpath", "canonicalize_file_name")
OPENS = ("open", "open64", "openat", "openat64", "creat", "creat64")
STDIO_OPENS = ("fopen", "fopen64", "freopen")
FS_BY_NAME = ("permissions", "resize_file", "canonical", "weakly_canonical", "last_write_time",
              "remove", "remove_all", "rename", "create_directory", "create_directories",
              "create_directory_symlink", "create_symlink", "create_hard_link", "copy",
              "copy_file", "copy_symlink")
# Calls that change or list a folder by a path: the argument positions of
# each path, paired with the folder descriptor it is taken relative to (None
# for the current folder). symlink's target is only text and is not a path.
FOLDER_OPS = {
    "rename": ((None, 0), (None, 1)),
    "unlink": ((None, 0),),
    "rmdir": ((None, 0),),
    "remove": ((None, 0),),
    "mkdir": ((None, 0),),
    "link": ((None, 0), (None, 1)),
    "symlink": ((None, 1),),
    "opendir": ((None, 0),),
    "renameat": ((0, 1), (2, 3)),
    "renameat2": ((0, 1), (2, 3)),
    "unlinkat": ((0, 1),),
    "mkdirat": ((0, 1),),
    "linkat": ((0, 1), (2, 3)),
    "symlinkat": ((1, 2),),
}

CALL = re.compile(r"\b(" + "|".join(SET_BY_NAME + AT_SETTERS + FOLLOWING_STAT + AT_STAT +
                                    RESOLVERS + OPENS + STDIO_OPENS + tuple(FOLDER_OPS)) +
                  r")\s*\(")
# A C++ file stream made on a name: `std::ifstream in(path)`, or a temporary.
STREAM = re.compile(r"\b(?:std::)?(?:i|o)?fstream(?:\s+\w+)?\s*[({]")
FS_CALL = re.compile(r"\b(?:std::)?(?:filesystem|fs)::(" + "|".join(FS_BY_NAME) + r")\s*\(")
# A folder listed by name: `fs::directory_iterator it(path)`, or a temporary.
FS_LISTING = re.compile(r"\b(?:std::)?(?:filesystem|fs)::(?:recursive_)?directory_iterator"
                        r"(?:\s+\w+)?\s*[({]")
# A stream declared in the file (`std::ofstream out_;`), whose open() member
# opens a name as its constructor does.
STREAM_DECLARED = re.compile(r"\b(?:std::)?(?:i|o)?fstream\s*[*&]?\s*(\w+)\s*[;({=,)]")
SAFE_LITERAL = re.compile(r'^\s*"(/proc/|/sys/|/etc/)')
# The name of an open descriptor (/proc/self/fd/N) reaches that very file.
OPENED_NAME = re.compile(r"^(?:zb::os::)?OpenedFolderName\s*\(")
# A constant of the file, whose value stands in for its name in flags.
CONSTANT = re.compile(r"\bconstexpr\s+(?:int|unsigned|uint32_t|mode_t)\s+(\w+)\s*=\s*([^;]+);")
DESCRIPTOR_STATUS = re.compile(r"\b(?:fstat|fstat64|statx|StatOpenFile)\s*\(")
TYPE_TEST = re.compile(r"\b(?:S_ISREG|S_ISDIR|S_IFMT|S_IFREG|S_IFDIR|IsRegular|IsDirectory)\b")
NOT_A_FUNCTION = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype",
                  "alignof", "alignas", "static_assert", "noexcept", "defined", "__attribute__",
                  "throw", "new", "delete", "co_return"}
DECLARING_WORD = re.compile(r"([A-Za-z_]\w*)\s*[*&]*\s*$")
STATEMENT_WORDS = {"return", "else", "case", "throw", "co_return", "co_await", "co_yield", "do",
                   "not", "and", "or"}
# The header that declares each call of the system's (outside platform/os
# the seam check keeps them out). Where a file includes none of them, an
# unqualified call of that name is a member's (a class's own open, say).
DECLARED_IN = {
    **{n: ("fcntl.h",) for n in OPENS},
    **{n: ("sys/stat.h",) for n in ("stat", "stat64", "fstatat", "fstatat64", "statx", "chmod",
                                    "lchmod", "fchmodat", "utimensat")},
    **{n: ("unistd.h",) for n in ("chown", "lchown", "fchownat", "truncate", "truncate64")},
    **{n: ("unistd.h",) for n in ("unlink", "unlinkat", "rmdir", "link", "linkat", "symlink",
                                  "symlinkat")},
    **{n: ("stdio.h", "cstdio") for n in ("rename", "renameat", "renameat2", "remove")},
    **{n: ("sys/stat.h",) for n in ("mkdir", "mkdirat")},
    "opendir": ("dirent.h",),
    "utime": ("utime.h",),
    "utimes": ("sys/time.h",),
    "lutimes": ("sys/time.h",),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def mask(text):
    """`text` with comments blanked and the insides of string and character
    literals replaced by 'x', of the same length and line breaks."""
    out = list(text)
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out[i] = " "
                i += 1
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            for j in range(i, end):
                if text[j] != "\n":
                    out[j] = " "
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            open_paren = text.find("(", i + 2)
            delim = ")" + text[i + 2:open_paren] + '"'
            end = text.find(delim, open_paren)
            end = n if end < 0 else end
            for j in range(open_paren, end):
                if text[j] != "\n":
                    out[j] = "x"
            i = end + len(delim)
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                if text[j] == "\\":
                    out[j] = "x"
                    j += 1
                out[j] = "x"
                j += 1
            i = j + 1
        else:
            i += 1
    return "".join(out)


def closing(code, start):
    """The index of the parenthesis closing the one at `start`."""
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def split_args(code, raw, open_paren):
    """The raw text of each top-level argument of the call at `open_paren`."""
    end = closing(code, open_paren)
    args, depth, begin = [], 0, open_paren + 1
    for i in range(open_paren + 1, end):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(raw[begin:i])
            begin = i + 1
    args.append(raw[begin:end])
    return [a.strip() for a in args], end


def function_name(header):
    """The name a block header defines, or None when the block is no
    function body (a control statement, a lambda, a class, an initializer)."""
    header = " ".join(header.split())
    if "(" not in header or header.count("(") != header.count(")"):
        return None
    if header.endswith("]") or "](" in header.replace(" ", ""):
        return None
    depth = 0
    for i, c in enumerate(header):
        if c == "(" and depth == 0:
            match = re.search(r"(~?[A-Za-z_]\w*(?:\s*::\s*~?[A-Za-z_]\w*)*)\s*$", header[:i])
            if not match:
                return None
            name = match.group(1).replace(" ", "")
            if name.split("::")[-1] in NOT_A_FUNCTION:
                return None
            before = header[:match.start()].rstrip()
            if before.endswith("=") or before.endswith("return"):
                return None
            return name
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
    return None


def functions(code):
    """(start, end, name) of every function body in `code`, outermost first."""
    found, stack, last_delim = [], [], -1
    for i, c in enumerate(code):
        if c == "{":
            name = function_name(code[last_delim + 1:i])
            inside = any(entry[1] for entry in stack)
            stack.append((i, name if not inside else None))
            last_delim = i
        elif c == "}":
            if stack:
                start, name = stack.pop()
                if name:
                    found.append((start, i, name))
            last_delim = i
        elif c == ";":
            last_delim = i
    return sorted(found)


def is_call(code, start, name, includes):
    """Whether the name that starts at `start` is called as the C library's
    (not a member, not another namespace's, not declared)."""
    before = code[max(0, start - 256):start].rstrip()
    if before.endswith(".") or before.endswith("->"):
        return False
    if before.endswith("::"):
        qualifier = re.search(r"([A-Za-z_]\w*)?\s*::$", before)
        return qualifier.group(1) in (None, "std")
    if name in DECLARED_IN and not includes & set(DECLARED_IN[name]):
        return False
    word = DECLARING_WORD.search(before)
    if word and word.group(1) not in STATEMENT_WORDS and not before.endswith(("&&", "||")):
        return False
    return True


def check_open(name, args, rest_of_function):
    """The finding of an open call, or None."""
    if name in ("creat", "creat64"):
        return "creat opens an existing file by name for writing"
    if name in STDIO_OPENS:
        mode = args[1] if len(args) > 1 else ""
        return None if "x" in mode else f"{name} opens a file by name without O_NOCTTY or a type check"
    flags = " ".join(args[2:] if name.startswith("openat") else args[1:])
    words = set(re.findall(r"\bO_\w+", flags))
    if words & {"O_PATH", "O_DIRECTORY", "O_TMPFILE"} or {"O_CREAT", "O_EXCL"} <= words:
        return None
    missing = [w for w in ("O_NOCTTY", "O_NONBLOCK") if w not in words]
    if missing:
        return f"{name} of an existing file without {' and '.join(missing)}"
    if not (DESCRIPTOR_STATUS.search(rest_of_function) and TYPE_TEST.search(rest_of_function)):
        return f"{name} of an existing file not followed by a type check of its descriptor"
    # Typed after the open is too late for a device, whose open alone acts.
    return (f"{name} opens an existing file before its type is known (a device acts on its "
            "open): open it O_PATH, type that descriptor, then open it through "
            "OpenedFolderName")


def check_folder_op(name, args):
    """The finding of a call that changes or lists a folder by a path, or
    None when every path in it is a leaf in a folder held open, a kernel
    file or the name of an open descriptor."""
    if name == "remove" and len(args) != 1:
        return None  # std::remove, the algorithm
    for folder, at in FOLDER_OPS[name]:
        if at >= len(args):
            continue
        path = args[at]
        if folder is not None and args[folder] not in ("AT_FDCWD", "-100"):
            continue
        if SAFE_LITERAL.match(path) or OPENED_NAME.match(path):
            continue
        if name == "linkat" and path == '""' and "AT_EMPTY_PATH" in args[-1]:
            continue
        if name == "opendir":
            return "opendir lists a folder by a name that may lead through a link"
        return f"{name} changes a folder reached by a path another account may swap for a link"
    return None


def finding_of(name, args, rest_of_function):
    if name in FOLDER_OPS:
        return check_folder_op(name, args)
    path = args[1] if name in AT_SETTERS + AT_STAT or name.startswith("openat") else args[0]
    if SAFE_LITERAL.match(path) or OPENED_NAME.match(path):
        return None
    flags = " ".join(args)
    empty_path = path in ("nullptr", "NULL", "0") or (path == '""' and "AT_EMPTY_PATH" in flags)
    if name in SET_BY_NAME:
        return f"{name} acts on a name"
    if name in AT_SETTERS:
        return None if empty_path else f"{name} acts on a name"
    if name in FOLLOWING_STAT:
        return f"{name} follows a link in the name"
    if name in AT_STAT:
        if empty_path or "AT_SYMLINK_NOFOLLOW" in flags:
            return None
        return f"{name} follows a link in the name"
    if name in RESOLVERS:
        return f"{name} resolves links by name"
    return check_open(name, args, rest_of_function)


# The file layer's by-name doors (platform/os/file.h): each acts on a path
# as the kernel resolves it, once, so a caller above platform/os that hands
# one a name in a folder others write must be judged: such a call goes
# through a descriptor form (the *At calls, OpenFolderOf, OpenRegularFile,
# DirectoryReader::OpenOf) or is allowed with its reason. OpenDescriptor is
# a door of this kind unless the calling function asks for
# files_and_folders_only (a typed open); MakeFolders and MakeFoldersAndOpen
# unless it asks for no_follow (the walk of every level from a descriptor,
# which for root follows a link only where its placer could go). OpenFile, OpenRegularFile and CopyFileOver type or hold what
# they reach themselves and are not judged here.
DOORS = ("OpenDescriptor", "MakeFolders", "MakeFoldersAndOpen", "CreateFileBeside", "RtUnlink",
         "RtReplace", "RtRename", "RenameNoReplace", "RtRemoveDirectory", "RtMakeDirectory", "RtMakePrivateDirectory",
         "RtMakeUniqueDirectory", "OpenPrivateAppendStream")
DOOR_CALL = re.compile(r"\b(?:zb::)?os::(" + "|".join(DOORS) + r")\s*\(")
DOOR_SAFE_WHEN = {"OpenDescriptor": "files_and_folders_only", "MakeFolders": "no_follow",
                  "MakeFoldersAndOpen": "no_follow"}
# A listing made by a name that follows links (DirectoryReader::Open and
# OpenFolder) on a reader the file declares.
READER_DECLARED = re.compile(r"\bDirectoryReader\s*[*&]?\s*(\w+)\s*[;({=,)]")
GLOBAL_READERS = set()  # members ("name_") declared as readers in any file, a header say
READER_OPEN = re.compile(r"\b(\w+)\s*(?:\.|->)\s*(Open|OpenFolder)\s*\(")


def check_file(root, path):
    """(line, function, message) of every finding in `path`."""
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        raw = f.read()
    code = mask(raw)
    bodies = functions(code)
    includes = set(INCLUDE.findall(raw))

    def enclosing(offset):
        inside = [b for b in bodies if b[0] < offset < b[1]]
        return inside[-1] if inside else (0, len(code), "<file scope>")

    constants = dict(CONSTANT.findall(code))
    findings = []

    def report(offset, message):
        findings.append((code.count("\n", 0, offset) + 1, enclosing(offset)[2], message))

    for match in CALL.finditer(code):
        if not is_call(code, match.start(1), match.group(1), includes):
            continue
        args, end = split_args(code, raw, match.end() - 1)
        args = [re.sub(r"\b\w+\b", lambda w: constants.get(w.group(0), w.group(0)), a)
                for a in args]
        message = finding_of(match.group(1), args, code[end:enclosing(match.start())[1]])
        if message:
            report(match.start(), message)
    # Objects made on a name: the first argument, in parentheses or braces.
    for pattern, message in (
            (STREAM, "a file stream opens a name without O_NOCTTY or a type check"),
            (FS_LISTING, "a directory_iterator lists a folder by a name that may lead through a link")):
        for match in pattern.finditer(code):
            if code[match.end() - 1] == "(":
                args, _ = split_args(code, raw, match.end() - 1)
            else:
                args = [code[match.end():code.find("}", match.end())].strip()]
            if args[0] and not SAFE_LITERAL.match(raw[match.end():].lstrip()):
                report(match.start(), message)
    streams = set(STREAM_DECLARED.findall(code))
    for match in re.finditer(r"\b(\w+)\s*(?:\.|->)\s*open\s*\(", code):
        if match.group(1) not in streams:
            continue
        args, _ = split_args(code, raw, match.end() - 1)
        if args[0] and not SAFE_LITERAL.match(args[0]):
            report(match.start(),
                   "a file stream's open() opens a name without O_NOCTTY or a type check")
    for match in FS_CALL.finditer(code):
        name = match.group(1)
        args, _ = split_args(code, raw, match.end() - 1)
        if name == "last_write_time" and len([a for a in args if a]) < 2:
            continue
        if not (args and SAFE_LITERAL.match(args[0])):
            report(match.start(), f"std::filesystem::{name} acts on a name")
    if not path.startswith("platform/os/"):
        for match in DOOR_CALL.finditer(code):
            name = match.group(1)
            start, end, _ = enclosing(match.start())
            if DOOR_SAFE_WHEN.get(name, "\0") in code[start:end]:
                continue
            args, _ = split_args(code, raw, match.end() - 1)
            if args and (SAFE_LITERAL.match(args[0]) or OPENED_NAME.match(args[0])):
                continue
            report(match.start(), f"the by-name door {name} acts on a path another account may "
                   "change; go through a descriptor form")
        readers = set(READER_DECLARED.findall(code)) | GLOBAL_READERS
        for match in READER_OPEN.finditer(code):
            if match.group(1) not in readers:
                continue
            report(match.start(), f"DirectoryReader::{match.group(2)} lists a folder by a name "
                   "that follows links; start from OpenOf or OpenFolderNoLink")
    return sorted(findings)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    parser.add_argument("--allow", action="append", metavar="FILE:FUNCTION[:ROW]",
                        help="replaces the built-in allow list (ROW: the row backing it)")
    options = parser.parse_args()
    root = os.path.abspath(options.root)
    allow = ALLOW if options.allow is None else tuple(
        (*(entry.split(":", 2) + ["NOT-SHIPPED"])[:2], "given",
         (entry.split(":", 2) + ["NOT-SHIPPED"])[2]) for entry in options.allow)
    rows_text = ""
    rows_path = os.path.join(root, ROOT_PATHS_TEST)
    if os.path.exists(rows_path):
        with open(rows_path, encoding="utf-8", errors="replace") as f:
            rows_text = f.read()
    unbacked = [e for e in allow
                if e[3] not in NO_ROW and ('"' + e[3] + '"' not in rows_text and
                                           e[3] + ")" not in rows_text)]
    used = set()
    findings = []
    for top in SCOPE:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                        GLOBAL_READERS.update(n for n in READER_DECLARED.findall(mask(f.read()))
                                              if n.endswith("_"))
    for top in SCOPE:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                for line, function, message in check_file(root, path):
                    entry = next((e for e in allow if e[0] == path and e[1] == function), None)
                    if entry:
                        used.add(entry[:2])
                    else:
                        findings.append(f"{path}:{line}: in {function}: {message}")
    for entry in allow:
        if entry[:2] not in used:
            print(f"check-root-names: allow entry {entry[0]} {entry[1]} allows nothing (remove it)",
                  file=sys.stderr)
    for entry in unbacked:
        findings.append(f"{entry[0]}: allow entry {entry[1]}: its reason names the row "
                        f"\"{entry[3]}\", which {ROOT_PATHS_TEST} does not hold")
    pending = [e for e in allow if e[3] == "PENDING-ROW"]
    if pending:
        print(f"check-root-names: {len(pending)} allow entries still wait for a row of "
              f"{ROOT_PATHS_TEST} (PENDING-ROW)", file=sys.stderr)
    for finding in findings:
        print(finding)
    if findings:
        print(f"check-root-names: {len(findings)} call(s) acting on a name where root may run "
              "(go through a descriptor, or allow the function with its reason)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
