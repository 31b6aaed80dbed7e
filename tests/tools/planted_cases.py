"""Runs a source check over one planted tree per case.

Each case is (name, file, text, expected): a tree holding only `file` with
`text` is given to the check's main() (as --root), whose exit status must
say "pass" (0) or "fail" as expected. Used by the checks' self-tests.
"""
import contextlib
import importlib.util
import io
import os
import shutil
import sys
import tempfile


def run(source, script, cases):
    """Returns 0 when every case of `cases` ends as expected under
    scripts/`script` of the `source` folder, else 1 (each case printed)."""
    spec = importlib.util.spec_from_file_location("check", os.path.join(source, "scripts", script))
    check = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(check)
    failed = 0
    for name, rel, text, expected in cases:
        tree = tempfile.mkdtemp()
        try:
            os.makedirs(os.path.join(tree, os.path.dirname(rel)))
            with open(os.path.join(tree, rel), "w") as f:
                f.write(text + "\n")
            out = io.StringIO()
            saved = sys.argv
            sys.argv = ["check", "--root", tree]
            try:
                with contextlib.redirect_stdout(out):
                    got = "pass" if check.main() == 0 else "fail"
            finally:
                sys.argv = saved
        finally:
            shutil.rmtree(tree)
        if got != expected:
            failed += 1
            print("FAIL %s: expected %s, got %s\n%s" % (name, expected, got, out.getvalue()))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0
