#!/usr/bin/env bash
# Runs the root-names check (scripts/check-root-names.py) over this tree. A
# finding fails unless TARROWBY_STRICT_ROOT_NAMES=0, which only reports.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/scripts/check-root-names.py" --root "$here" "$@"
rc=$?
if ((rc != 0)) && [[ ${TARROWBY_STRICT_ROOT_NAMES:-1} == 0 ]]; then
  echo "check-root-names: findings reported only (TARROWBY_STRICT_ROOT_NAMES=0)" >&2
  exit 0
fi
exit $rc
