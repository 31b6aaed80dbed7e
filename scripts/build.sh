#!/usr/bin/env bash
# scripts/build.sh <folder> [cmake options...]: configure and build into <folder>.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
