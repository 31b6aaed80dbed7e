#!/usr/bin/env bash
# The store-files check over tests/fixtures/store_files: it fails, and
# reports exactly the lines marked "planted" there; the forms relative to a
# held folder, the store's VFSes and the one function the allow list names
# pass; an allow entry whose row is missing is itself a finding.
#   store_files_test.sh <source folder>
set -euo pipefail
src=$1
fixture=$src/tests/fixtures/store_files
. "$src/tests/tools/planted_fixture.sh"
expect_planted store-files "$fixture" platform python3 "$src/scripts/check-store-files.py" \
  --root "$fixture" --allow "platform/os/planted.cc:Allowed:ARowThatPlantsWhatTheReasonRulesOut" \
  --rows rows.txt
expect_missing_row ARowNobodyWrote python3 "$src/scripts/check-store-files.py" --root "$fixture" \
  --allow "platform/os/planted.cc:Allowed:ARowNobodyWrote" --rows rows.txt
