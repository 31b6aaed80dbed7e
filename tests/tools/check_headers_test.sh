#!/usr/bin/env bash
# The seam check over a small tree: the real platform/os plus one file of
# each layer. It passes on a clean tree and fails on each planted use of the
# operating system outside its owner.
#   check_headers_test.sh <source folder>
set -euo pipefail
src=$1
check=$src/scripts/check-headers.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/platform" "$work/tree/common/zblib" "$work/tree/include/shared" \
           "$work/tree/tools/zbreg" "$work/tree/tests/os" "$work/tree/bench"
  cp -r "$src/platform/os" "$work/tree/platform/os"
  printf '#include <cstdio>\n#include <cstring>\n#include <strings.h>\n#include "platform/os/file.h"\nint f() { return 0; }\n' \
    >"$work/tree/common/zblib/clean.cc"
  printf '#pragma once\n// getenv( in a comment, "getenv(" in text\n#include <string>\n' \
    >"$work/tree/include/shared/clean.h"
  # Outside the library: tests and peers may talk to Linux.
  printf '#include <unistd.h>\n#include <sqlite3.h>\nconst char* v = getenv("X");\n' >"$work/tree/tests/os/t_test.cc"
  printf '#include <fcntl.h>\n' >"$work/tree/bench/b.cc"
}

failures=0
expect() {  # expect <pass|fail> <description>
  local want=$1 what=$2 got=pass
  python3 "$check" --root "$work/tree" >"$work/out" 2>&1 || got=fail
  if [[ $got != "$want" ]]; then
    echo "FAIL: $what: check says $got, want $want"; cat "$work/out"; failures=$((failures + 1))
  fi
}

fresh_tree
expect pass "clean tree with the real platform/os"

# Planted uses: <file relative to the tree> <line to add>
cases=(
  "common/zblib/clean.cc|#include <unistd.h>"
  "common/zblib/clean.cc|#include <sys/stat.h>"
  "common/zblib/clean.cc|  #  include <linux/futex.h>"
  "include/shared/clean.h|#include <netdb.h>"
  "tools/zbreg/main.cc|#include <dlfcn.h>"
  "examples/host.cc|#include <pthread.h>"
  "platform/hxutils/x.cc|#include <fcntl.h>"
  "platform/zbfocus/x.cc|#include <syslog.h>"
  "common/zblib/clean.cc|const char* home = std::getenv(\"HOME\");"
  "common/zblib/clean.cc|const char* home = secure_getenv(\"HOME\");"
  "common/zblib/clean.cc|#include \"platform/os/registry_store.h\""
  "platform/os/file.cc|#include <sqlite3.h>"
  "platform/os/thread.cc|#include <unicode/timezone.h>"
  "platform/os/file.h|#include <unistd.h>"
)
for c in "${cases[@]}"; do
  file=${c%%|*} line=${c#*|}
  fresh_tree
  mkdir -p "$(dirname "$work/tree/$file")"
  echo "$line" >>"$work/tree/$file"
  expect fail "$line in $file"
done

((failures == 0)) || exit 1
echo "seam check passes a clean tree and catches ${#cases[@]} planted uses"
