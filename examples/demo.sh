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
#   cmake --preset default && cmake --build --preset default && examples/demo.sh build/default
set -u -o pipefail

# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/script_lib.sh"
setup_examples "${1:-}"

step() { printf '\n== %s\n' "$*"; }

step "starting aiservice-reference-service (BINDER_HOST_DIR=$BINDER_HOST_DIR)"
start_service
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
if [ -x "$CONFORMANCE" ]; then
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
cat "$WORK/service.log"
[ "$service_rc" = 0 ] || fail "the service exited with status $service_rc"

step "demo passed: the outputs were verified"
