#!/usr/bin/env bash
# The child side of a process start runs in the caller's memory until exec:
# no coverage or profile counter, and no sanitizer hook, may be compiled into
# it. Builds child_launch.cc with each instrumentation the tree's builds use
# (the fuzz build's coverage, clang's and gcc's profiles, the sanitizers) and
# fails when the child function refers to any of their runtimes.
#   child_uninstrumented_test.sh <source folder>
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
check() {
  local compiler=$1
  shift
  command -v "$compiler" >/dev/null || { echo "skip: no $compiler"; return; }
  "$compiler" -std=c++20 -O1 -I"$src" -I"$src/include" "$@" \
    -c "$src/platform/os/child_launch.cc" -o "$work/child_launch.o"
  # Relocations inside ChildMain that name an instrumentation runtime.
  local found
  found=$(objdump -dr -C "$work/child_launch.o" |
    awk '/<.*ChildMain.*>:$/{inside=1; next} inside && /^$/{inside=0} inside' |
    grep -cE 'R_[A-Z0-9_]+[[:space:]]+.*(__sancov|__sanitizer|__llvm_prf|__llvm_profile|__gcov|__cyg_profile|__asan|__tsan|__ubsan)' || true)
  if [ "$found" != "0" ]; then
    echo "FAIL: $compiler $*: $found instrumented places in ChildMain"
    status=1
  else
    echo "ok: $compiler $*"
  fi
}

check clang++ -fsanitize=fuzzer-no-link,address,undefined
check clang++ -fprofile-instr-generate -fcoverage-mapping
check clang++ -fsanitize=thread
check g++ -fsanitize=address,undefined -fsanitize-coverage=trace-pc
check g++ -fprofile-arcs -ftest-coverage -finstrument-functions
check g++ -fsanitize=thread
exit $status
