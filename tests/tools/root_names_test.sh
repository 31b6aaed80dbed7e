#!/usr/bin/env bash
# The root-names check over tests/fixtures/root_names: it fails, and reports
# exactly the lines marked "planted" there; the descriptor forms, members
# named like system calls and the one function the allow list names pass.
#   root_names_test.sh <source folder>
set -euo pipefail
src=$1
fixture=$src/tests/fixtures/root_names
want=$(cd "$fixture" && grep -rn '// planted$' . | cut -d: -f1,2 | sed 's|^\./||' | sort)
set +e
out=$(python3 "$src/scripts/check-root-names.py" --root "$fixture" \
  --allow platform/os/planted.cc:ReadsKernelList 2>/dev/null)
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
echo "root-names check reports exactly the $(printf '%s\n' "$want" | wc -l) planted lines"
# An allowed entry whose reason names a row root_paths_test does not hold
# is itself a finding.
set +e
out=$(python3 "$src/scripts/check-root-names.py" --root "$fixture" \
  --allow "platform/os/planted.cc:ReadsKernelList:a row nobody wrote" 2>/dev/null)
set -e
if ! grep -q 'names the row "a row nobody wrote"' <<<"$out"; then
  echo "FAIL: an allow entry without its row passed"
  printf '%s\n' "$out"
  exit 1
fi
echo "an allow entry whose row is missing is reported"
