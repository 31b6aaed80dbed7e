#!/usr/bin/env bash
# Installs the build into a fresh prefix and compiles every installed header
# alone in consumers that ask for no C++ standard of their own: once with the
# compiler's default and pkg-config's flags, once in a CMake project that only
# links Tarrowby::tarrowby. The package itself must bring the standard.
#   installed_headers_test.sh <build folder>
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
jobs=4

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tarrowby.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
include=$prefix/include/solmira
mapfile -t headers < <(cd "$include" && find . -name '*.h' | sed 's|^\./||' | sort)
((${#headers[@]} > 0)) || { echo "no headers installed"; exit 1; }

# pkg-config: no -std of our own.
cflags=$(pkg-config --cflags tarrowby)
check_alone() {
  # shellcheck disable=SC2086
  local err
  err=$(c++ $cflags -fsyntax-only -include "$include/$1" -x c++ /dev/null 2>&1) ||
    { echo "pkg-config: $1 does not compile alone:"; head -5 <<<"$err"; return 1; }
}
export -f check_alone
export cflags include
printf '%s\0' "${headers[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'check_alone "$1"' _ || exit 1

# find_package: one source per header, named after it; no CMAKE_CXX_STANDARD.
consumer=$work/consumer
mkdir -p "$consumer/src"
for header in "${headers[@]}"; do
  printf '#include <%s>\n' "$header" >"$consumer/src/${header//\//__}.cc"
done
cat >"$consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(Tarrowby REQUIRED)
file(GLOB sources src/*.cc)
add_library(headers OBJECT ${sources})
target_link_libraries(headers PRIVATE Tarrowby::tarrowby)
CM
cmake -S "$consumer" -B "$consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
if ! cmake --build "$consumer/build" -j "$jobs" -- -k 0 >"$work/cmake.log" 2>&1; then
  echo "find_package: installed headers that do not compile alone:"
  grep -oE 'src/[^ :]+\.h\.cc' "$work/cmake.log" | sort -u | sed 's|^src/||; s|__|/|g; s|\.cc$||; s|^|  |'
  grep -m 10 -E 'error' "$work/cmake.log"
  exit 1
fi
echo "${#headers[@]} installed headers compile alone through pkg-config and find_package"
