#!/usr/bin/env bash
# Runs the terminate-safety check (scripts/check-cancel-safety.py) over this
# tree: a catch (...) that swallows a terminate's unwind, or a cancellation
# point in the Free of a handle owner, fails.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$here/scripts/check-cancel-safety.py" --root "$here" "$@"
