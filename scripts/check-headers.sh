#!/usr/bin/env bash
# Runs the seam check (scripts/check-headers.py) over this tree. A finding
# fails unless TARROWBY_STRICT_HEADERS=0, which only reports (for a tree that
# still has known offenders being moved behind platform/os).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/scripts/check-headers.py" --root "$here" "$@"
rc=$?
if ((rc != 0)) && [[ ${TARROWBY_STRICT_HEADERS:-1} == 0 ]]; then
  echo "check-headers: findings reported only (TARROWBY_STRICT_HEADERS=0)" >&2
  exit 0
fi
exit $rc
