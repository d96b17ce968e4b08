#!/usr/bin/env bash
# trace_speedscope_test.sh BUILD_DIR: the demo's traces, exported for speedscope, are summed per
# method in speedscope itself, run in headless Chromium (tests/support/speedscope_view_test.py).
# Skipped (exit 77, with the reason) where node, chromium, speedscope or playwright-core are not
# installed: tools/aiservice-trace/viewer-test-setup.sh installs them; this test installs nothing.
set -u -o pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${1:?usage: $0 BUILD_DIR}
check="$source_dir/tests/support/speedscope_view_test.py"

python3 "$check" --probe || exit $?

work=$(mktemp -d "${TMPDIR:-/tmp}/aiservice-speedscope.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$source_dir/examples/demo.sh" "$build_dir" --trace "$work/trace" >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log"; echo "FAIL: the traced demo failed" >&2; exit 1; }
python3 "$check" "$source_dir/tools/aiservice-trace/aiservice-trace" "$work/out" \
  "$work/trace/service.json" "$work"/trace/client-*.json ||
  { echo "FAIL: speedscope does not sum the exported trace per method" >&2; exit 1; }
echo "speedscope sums the exported trace per method and side"
