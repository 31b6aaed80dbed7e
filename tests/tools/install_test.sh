#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a small host against it,
# once through pkg-config and once through find_package.
#   install_test.sh <build folder> <source folder>
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tarrowby.pc)
export PKG_CONFIG_PATH=$(dirname "$pc")
got=$(pkg-config --variable=prefix tarrowby)
[[ $got == "$prefix" ]] || { echo "pkg-config prefix is '$got', want '$prefix'"; exit 1; }

# Only public headers, and each stands alone.
include=$prefix/include/solmira
leaked=$(find "$include" \( -name '*_internal.h' -o -name registry_store.h \) -print)
[[ -z $leaked ]] || { echo "private headers installed: $leaked"; exit 1; }
mapfile -t headers < <(find "$include" -name '*.h' | sort)
((${#headers[@]} > 0)) || { echo "no headers installed"; exit 1; }
check_alone() {
  c++ -std=c++20 -fsyntax-only -I"$include" -include "$1" -x c++ /dev/null ||
    { echo "installed header does not compile alone: ${1#$include/}"; return 1; }
}
export -f check_alone
export include
printf '%s\0' "${headers[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'check_alone "$1"' _ || exit 1

c++ -std=c++20 -o "$work/host_pc" "$src/examples/hello_settings.cc" \
    $(pkg-config --cflags --libs tarrowby) -Wl,-rpath,"$(pkg-config --variable=libdir tarrowby)"

mkdir "$work/consumer"
cp "$src/examples/hello_settings.cc" "$work/consumer/"
cat >"$work/consumer/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Tarrowby REQUIRED)
add_executable(host hello_settings.cc)
target_link_libraries(host PRIVATE Tarrowby::tarrowby)
CM
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null

cd "$work"
for host in "$work/host_pc" "$work/consumer/build/host"; do
  SOLMIRA_REGISTRY=$work/registry.db SOLMIRA_FOCUS=Instance001 SOLMIRA_OBJECTS=install-test-$$ \
    "$host" "$work/log" >/dev/null || { echo "$host failed"; exit 1; }
done
echo "installed tree builds and runs hosts"
