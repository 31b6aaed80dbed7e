#!/usr/bin/env bash
# Runs the lock-kind check (scripts/check-lock-kinds.py) over this tree: a
# lock type other than the library's one kind outside platform/os, or a
# process-wide lock that does not say how a fork treats it, fails.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$here/scripts/check-lock-kinds.py" --root "$here" "$@"
