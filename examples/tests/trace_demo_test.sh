#!/usr/bin/env bash
# trace_demo_test.sh BUILD_DIR: the demo's traced run. Runs examples/demo.sh with --trace into a
# temporary directory, then checks the merged trace of the service and the client processes with
# tests/support/trace_check.py: a JSON parser reads it, every call of a client appears once on each
# side, linked by its flow, with the same method name and status on both sides, the listener's
# messages are one-way with their queued spans, and the summary counts what the trace holds.
set -u -o pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${1:?usage: $0 BUILD_DIR}

work=$(mktemp -d "${TMPDIR:-/tmp}/aiservice-trace.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$source_dir/examples/demo.sh" "$build_dir" --trace "$work/trace" >"$work/demo.log" 2>&1 ||
  { cat "$work/demo.log"; echo "FAIL: the traced demo failed" >&2; exit 1; }
[ -s "$work/trace/demo-trace.json" ] || { echo "FAIL: no merged trace" >&2; exit 1; }
grep -q 'IAiService.run  *client' "$work/demo.log" ||
  { cat "$work/demo.log"; echo "FAIL: the summary names no run calls" >&2; exit 1; }

cat >"$work/expect.json" <<'JSON'
{"oneway": ["IAiServiceListener.onMessage"],
 "decoded": [{"method": "IAiService.getVersion", "side": "server", "path": ["reply", "exception"],
              "equals": "EX_NONE"}]}
JSON
python3 "$source_dir/tests/support/trace_check.py" "$source_dir/tools/aiservice-trace/aiservice-trace" \
  "$work" "$work/expect.json" "$work/trace/service.json" "$work"/trace/client-*.json ||
  { echo "FAIL: the merged trace of the demo does not check" >&2; exit 1; }
echo "traced demo checked"
