#!/usr/bin/env bash
# The store-files check over tests/fixtures/store_files: it fails, and
# reports exactly the lines marked "planted" there; the forms relative to a
# held folder, the store's VFSes and the one function the allow list names
# pass; an allow entry whose row is missing is itself a finding.
#   store_files_test.sh <source folder>
set -euo pipefail
src=$1
fixture=$src/tests/fixtures/store_files
want=$(cd "$fixture" && grep -rn '// planted$' platform | cut -d: -f1,2 | sed 's|^\./||' | sort)
allow="platform/os/planted.cc:Allowed:ARowThatPlantsWhatTheReasonRulesOut"
set +e
out=$(python3 "$src/scripts/check-store-files.py" --root "$fixture" --allow "$allow" --rows rows.txt 2>/dev/null)
rc=$?
set -e
got=$(printf '%s\n' "$out" | cut -d: -f1,2 | sort)
if ((rc != 1)); then
  echo "FAIL: the check exited $rc over the planted tree, want 1"
  printf '%s\n' "$out"
  exit 1
fi
if [[ $got != "$want" ]]; then
  echo "FAIL: reported lines differ from the planted ones"
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") || true
  printf '%s\n' "$out"
  exit 1
fi
echo "store-files check reports exactly the $(printf '%s\n' "$want" | wc -l) planted lines"
set +e
out=$(python3 "$src/scripts/check-store-files.py" --root "$fixture" \
  --allow "platform/os/planted.cc:Allowed:ARowNobodyWrote" --rows rows.txt 2>/dev/null)
set -e
if ! grep -q 'names the row "ARowNobodyWrote"' <<<"$out"; then
  echo "FAIL: an allow entry without its row passed"
  printf '%s\n' "$out"
  exit 1
fi
echo "an allow entry whose row is missing is reported"
