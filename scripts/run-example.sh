#!/usr/bin/env bash
# Builds the library and runs the example host program against a fresh store
# in ./solmira-example, then shows the same values with zbreg.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" "$here/build" -DTARROWBY_BUILD_TESTS=OFF
work="$here/solmira-example"
rm -rf "$work"; mkdir -p "$work"
export SOLMIRA_REGISTRY="$work/registry.db"
export SOLMIRA_FOCUS=Instance001
export SOLMIRA_OBJECTS="example$$"
export SOLMIRA_KEYS="$work/keys"
"$here/build/examples/hello_settings" "$work/log"
echo
echo "tail $work/log/EvMgrS.log"
tail -n 4 "$work/log/EvMgrS.log"
echo
echo "zbreg query 'HKLM\\SOFTWARE\\Zembrik Systems\\Solmira\\Instance001' /s"
"$here/build/tools/zbreg" query 'HKLM\SOFTWARE\Zembrik Systems\Solmira\Instance001' /s
