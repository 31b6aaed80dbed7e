# Sourced by the self-tests of the checks that run over a fixture tree.

# expect_planted <check> <fixture> <folder> <command...>: the command (the
# check over the fixture) exits 1 and reports exactly the lines of the
# fixture's <folder> marked "// planted".
expect_planted() {
  local check=$1 fixture=$2 folder=$3
  shift 3
  local want got out rc
  want=$(cd "$fixture" && grep -rn '// planted$' "$folder" | cut -d: -f1,2 | sed 's|^\./||' | sort)
  set +e
  out=$("$@" 2>/dev/null)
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
  echo "$check check reports exactly the $(printf '%s\n' "$want" | wc -l) planted lines"
}

# expect_missing_row <row> <command...>: the command (the check with an
# allow entry naming <row>, which nothing holds) reports the entry.
expect_missing_row() {
  local row=$1
  shift
  local out
  set +e
  out=$("$@" 2>/dev/null)
  set -e
  if ! grep -q "names the row \"$row\"" <<<"$out"; then
    echo "FAIL: an allow entry without its row passed"
    printf '%s\n' "$out"
    exit 1
  fi
  echo "an allow entry whose row is missing is reported"
}
