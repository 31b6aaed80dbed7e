#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the concurrent tests under
# ThreadSanitizer; before them, the seam check and the clang thread-safety
# pass.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# TARROWBY_DROP_BUILDS=1 removes each build folder once its tests passed, so
# the run needs room for one build at a time (about 1.6 GB), not all three.
# A failed build or test keeps its folder for a look.
done_with() {
  if [ "${TARROWBY_DROP_BUILDS:-0}" = 1 ]; then rm -rf "$1"; fi
}
echo "== free space for the builds"
df -h "$here" | tail -n 1

echo "== seam: system headers and the environment only in platform/os"
# TARROWBY_STRICT_HEADERS=0 reports findings without failing.
"$here/scripts/check-headers.sh"
echo "== root acts on names through descriptors (TARROWBY_STRICT_ROOT_NAMES=0 reports only)"
"$here/scripts/check-root-names.sh"
echo "== the store's files: SQLite opens name the store's VFSes, no derived name by path"
"$here/scripts/check-store-files.sh"
echo "== terminates: no catch (...) swallows one, no handle's Free reaches a cancellation point"
"$here/scripts/check-cancel-safety.sh"
echo "== locks: one kind above platform/os, each saying how a fork treats it"
"$here/scripts/check-lock-kinds.sh"

echo "== thread-safety annotations (clang, compile only)"
"$here/scripts/check-thread-safety.sh" "$here/build-tsa"

echo "== normal build"
"$here/scripts/build.sh" "$here/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARROWBY_BUILD_BENCH=ON
ctest --test-dir "$here/build-test" -j "$jobs" --output-on-failure --timeout 600
done_with "$here/build-test"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
"$here/scripts/build.sh" "$here/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTARROWBY_SANITIZE=address -DTARROWBY_BUILD_EXAMPLES=OFF
ctest --test-dir "$here/build-asan" -j "$jobs" --output-on-failure --timeout 900
done_with "$here/build-asan"

echo "== ThreadSanitizer (concurrent tests)"
"$here/scripts/build.sh" "$here/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DTARROWBY_SANITIZE=thread -DTARROWBY_BUILD_EXAMPLES=OFF \
  -DTARROWBY_TESTS_CONCURRENT_ONLY=ON
ctest --test-dir "$here/build-tsan" -L concurrent -j "$jobs" --output-on-failure --timeout 900
done_with "$here/build-tsan"
