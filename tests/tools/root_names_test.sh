#!/usr/bin/env bash
# The root-names check over tests/fixtures/root_names: it fails, and reports
# exactly the lines marked "planted" there; the descriptor forms, members
# named like system calls and the one function the allow list names pass.
#   root_names_test.sh <source folder>
set -euo pipefail
src=$1
fixture=$src/tests/fixtures/root_names
. "$src/tests/tools/planted_fixture.sh"
expect_planted root-names "$fixture" . python3 "$src/scripts/check-root-names.py" \
  --root "$fixture" --allow platform/os/planted.cc:ReadsKernelList
# An allowed entry whose reason names a row root_paths_test does not hold
# is itself a finding.
expect_missing_row "a row nobody wrote" python3 "$src/scripts/check-root-names.py" \
  --root "$fixture" --allow "platform/os/planted.cc:ReadsKernelList:a row nobody wrote"
