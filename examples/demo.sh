#!/usr/bin/env bash
# demo.sh BUILD_DIR: the reference service and the client tool, each in its own process, over a
# temporary registry directory.
#
# Starts aiservice-reference-service in the background, runs the client's info, a watch that
# prints the service's messages, run (a generated model checked against the local computation)
# and a short bench, prints the service's dump, runs aiservice-conformance against the service,
# then stops it with SIGTERM. Exits 0 only when every step succeeded and the outputs were verified. The service and the watch are stopped
# on every exit path.
#
#   cmake --preset demo && cmake --build --preset demo && examples/demo.sh build/demo
#
# A traced run: `examples/demo.sh BUILD_DIR --trace DIR` (or AISERVICE_DEMO_TRACE=DIR) has the
# service and every client process write a transaction trace with payloads into DIR
# (service.json, client-PID.json) and, at the end, merges them with tools/aiservice-trace into
# DIR/demo-trace.json and prints the summary per method; it leaves out the conformance kit's run. Open demo-trace.json in
# https://ui.perfetto.dev (Open trace file) or chrome://tracing (Load). Without it the demo writes
# no trace and runs as fast as before.
set -u -o pipefail

# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/script_lib.sh"
TRACE_DIR=${AISERVICE_DEMO_TRACE:-}
if [ "${2:-}" = "--trace" ]; then
  TRACE_DIR=${3:-}
  [ -n "$TRACE_DIR" ] || { echo "usage: $0 BUILD_DIR [--trace DIR]" >&2; exit 2; }
elif [ -n "${2:-}" ]; then
  echo "usage: $0 BUILD_DIR [--trace DIR]" >&2
  exit 2
fi
TRACE_TOOL="$(dirname "$0")/../tools/aiservice-trace/aiservice-trace"
setup_examples "${1:-}"

step() { printf '\n== %s\n' "$*"; }

if [ -n "$TRACE_DIR" ]; then
  mkdir -p "$TRACE_DIR" || fail "cannot make $TRACE_DIR"
  # Only the files a traced run writes; a stale client trace would join the merge.
  rm -f "$TRACE_DIR"/service.json "$TRACE_DIR"/client-*.json "$TRACE_DIR"/demo-trace.json
  export BINDER_HOST_TRACE_PAYLOAD=1
fi

step "starting aiservice-reference-service (BINDER_HOST_DIR=$BINDER_HOST_DIR)"
if [ -n "$TRACE_DIR" ]; then
  BINDER_HOST_TRACE="$TRACE_DIR/service.json" start_service
  # Every client process writes its own file.
  export BINDER_HOST_TRACE="$TRACE_DIR/client-%p.json"
else
  start_service
fi
cat "$WORK/service.log"

step "aiservice-client --version"
"$CLIENT" --version || fail "--version failed"

step "aiservice-client info (and info --json, read back by a JSON parser)"
"$CLIENT" info || fail "info failed"
"$CLIENT" info --json | python3 -c 'import json, sys; print("interface hash", json.load(sys.stdin)["interfaceHash"])' ||
  fail "info --json gave no JSON document"

# The watch and the runs share a client id: by default each process has its own.
step "aiservice-client watch --client-id 7 (in the background)"
"$CLIENT" watch --client-id 7 --seconds 60 >"$WORK/watch.log" 2>&1 &
watch_pid=$!
track_pid "$watch_pid"
wait_for_line "$WORK/watch.log" 'watching messages' 10 "$watch_pid" ||
  { cat "$WORK/watch.log"; fail "watch did not start"; }
cat "$WORK/watch.log"

step "aiservice-client run --client-id 7"
"$CLIENT" run --client-id 7 | tee "$WORK/run.log"
run_rc=${PIPESTATUS[0]}
[ "$run_rc" = 0 ] || fail "run exited with status $run_rc"
grep -q '^verified: ' "$WORK/run.log" || fail "run did not verify its outputs"

step "aiservice-client run (batch of 4, 256 -> 32, no activation)"
"$CLIENT" run --client-id 7 --inputs 256 --outputs 32 --batch 4 --activation none --seed 7 |
  tee "$WORK/run2.log"
run_rc=${PIPESTATUS[0]}
[ "$run_rc" = 0 ] || fail "the second run exited with status $run_rc"
grep -q '^verified: ' "$WORK/run2.log" || fail "the second run did not verify its outputs"

step "aiservice-client bench --iterations 500 --client-id 2"
"$CLIENT" bench --iterations 500 --client-id 2 || fail "bench failed"

step "aiservice-client dump"
"$CLIENT" dump || fail "dump failed"

# The registry as binder-host shows it: the service alive, answering, with its pid, and a name left
# stale by a second service killed on purpose, which binder-host clean removes.
step "binder-host list (the registry: the service, and a name left stale by a killed one)"
BINDER_HOST_TOOL="$1/tools/binder-host/binder-host"
[ -x "$BINDER_HOST_TOOL" ] || fail "$BINDER_HOST_TOOL is missing; build first"
# The second service and the calls to it leave no trace: it is killed before it could finish one.
env -u BINDER_HOST_TRACE "$SERVICE" --instance killed >"$WORK/killed.log" 2>&1 &
killed_pid=$!
track_pid "$killed_pid"
env -u BINDER_HOST_TRACE "$BINDER_HOST_TOOL" wait vendor.velra.hardware.aiservice.IAiService/killed \
  --timeout 10 >/dev/null || fail "the second service did not start"
kill -KILL "$killed_pid"
wait_pid "$killed_pid" 5 2>/dev/null  # (the shell's "Killed" notice)
"$BINDER_HOST_TOOL" list | tee "$WORK/list.log"
grep -Eq "IAiService/default +alive +yes +$SERVICE_PID " "$WORK/list.log" ||
  fail "binder-host list does not show the service"
grep -Eq 'IAiService/killed +stale ' "$WORK/list.log" || fail "binder-host list shows no stale name"
"$BINDER_HOST_TOOL" clean || fail "binder-host clean failed"

step "messages the watch received"
wait_for_line "$WORK/watch.log" 'model unloaded' 5 "$watch_pid" || true
kill -INT "$watch_pid" 2>/dev/null
wait_pid "$watch_pid" 5
watch_rc=$WAIT_RC
cat "$WORK/watch.log"
[ "$watch_rc" = 0 ] || fail "watch exited with status $watch_rc"
grep -q 'loaded (16 inputs, 8 outputs, relu)' "$WORK/watch.log" || fail "no load message"
grep -q 'run 1 done (batch 2)' "$WORK/watch.log" || fail "no run message"
grep -q 'model unloaded' "$WORK/watch.log" || fail "no unload message"

# Last, once the other clients are done: the kit sends hostile requests, and clients of a service
# that lets anyone remove another client's listener would lose theirs.
step "aiservice-conformance against the service (with its profile)"
CONFORMANCE="$(dirname "$SERVICE")/../conformance/aiservice-conformance"
# AddressSanitizer keeps freed memory resident in its quarantine (256 MiB by default).
slack=64
grep -q 'fsanitize=address' "$(dirname "$SERVICE")/../CMakeCache.txt" 2>/dev/null && slack=1024
if [ -n "$TRACE_DIR" ]; then
  # Its tens of thousands of hostile requests would fill the service's trace (pushing the demo's
  # own calls past the trace's size limit) and bury the demo's calls in the timeline.
  echo "(skipped in a traced run; run the demo without --trace for it)"
elif [ -x "$CONFORMANCE" ]; then
  "$CONFORMANCE" --profile "$(dirname "$0")/reference-service/conformance-profile.txt" \
    --fuzz-seconds 2 --concurrency-seconds 1 --memory-slack-mib "$slack" --save-dir "$WORK" ||
    fail "aiservice-conformance found a check that did not pass"
else
  echo "($CONFORMANCE is not built; skipped)"
fi

step "stopping the service (SIGTERM)"
kill -TERM "$SERVICE_PID"
wait_pid "$SERVICE_PID" 10
service_rc=$WAIT_RC
# The conformance kit's thousands of requests are in the log too: show its beginning and end.
lines=$(wc -l <"$WORK/service.log")
if [ "$lines" -gt 60 ]; then
  head -n 40 "$WORK/service.log"
  echo "... ($((lines - 50)) more lines, most of them the conformance kit's requests) ..."
  tail -n 10 "$WORK/service.log"
else
  cat "$WORK/service.log"
fi
[ "$service_rc" = 0 ] || fail "the service exited with status $service_rc"

if [ -n "$TRACE_DIR" ]; then
  step "merging the traces of the service and the clients"
  unset BINDER_HOST_TRACE
  python3 "$TRACE_TOOL" merge --summary -o "$TRACE_DIR/demo-trace.json" \
    "$TRACE_DIR/service.json" "$TRACE_DIR"/client-*.json || fail "the traces could not be merged"
  echo "open $TRACE_DIR/demo-trace.json in https://ui.perfetto.dev or chrome://tracing"
fi

step "demo passed: the outputs were verified"
