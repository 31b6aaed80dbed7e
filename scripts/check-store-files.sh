#!/usr/bin/env bash
# Runs the store-files check (scripts/check-store-files.py) over this tree:
# every SQLite open names one of the store's VFSes (or the in-memory
# image's), and no name derived from a database's is handed to a system
# call by its path. A finding fails unless TARROWBY_STRICT_STORE_FILES=0,
# which only reports.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/scripts/check-store-files.py" --root "$here" "$@"
rc=$?
if ((rc != 0)) && [[ ${TARROWBY_STRICT_STORE_FILES:-1} == 0 ]]; then
  echo "check-store-files: findings reported only (TARROWBY_STRICT_STORE_FILES=0)" >&2
  exit 0
fi
exit $rc
