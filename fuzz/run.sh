#!/bin/sh
# Builds the fuzz targets with clang (ASan+UBSan+libFuzzer) in their own
# build folder and runs each for FUZZ_SECONDS (default 30). Exits non-zero
# when a target finds a fault; its reproducer is left in the work folder.
#   fuzz/run.sh [build-folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-fuzz}
seconds=${FUZZ_SECONDS:-30}

command -v clang++ >/dev/null || { echo "clang++ is needed: apt-get install -y clang" >&2; exit 2; }
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build"

status=0
for target in cgetopt_fuzz cmdlineparser_fuzz zbversion_fuzz tpathmatch_fuzz blob_fuzz envelope_fuzz password_fuzz; do
  work="$build/$target.work"
  mkdir -p "$work/corpus"
  echo "== $target: ${seconds}s"
  # stderr of the code under test (the scanner's messages) is dropped; the
  # sanitizers' reports go to files beside the log instead.
  if ! (cd "$work" && ASAN_OPTIONS="log_path=$work/asan" UBSAN_OPTIONS="log_path=$work/ubsan" \
          "$build/$target" -max_total_time="$seconds" -max_len=4096 \
          -close_fd_mask=2 -print_final_stats=1 corpus 2>"$work/log" ); then
    echo "!! $target found a fault, see $work/log" >&2
    status=1
  fi
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)|^#[0-9]+ *DONE" "$work/log" || true
done
exit $status
