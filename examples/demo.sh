#!/usr/bin/env bash
# demo.sh BUILD_DIR: the reference service and the client tool, each in its own process, over a
# temporary registry directory.
#
# Starts aiservice-reference-service in the background, runs the client's info, a watch that
# prints the service's messages, run (a generated model checked against the local computation)
# and a short bench, prints the service's dump, then stops the service with SIGTERM. Exits 0 only
# when every step succeeded and the outputs were verified. The service and the watch are stopped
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

step "aiservice-client info"
"$CLIENT" info || fail "info failed"

step "aiservice-client watch (in the background)"
"$CLIENT" watch --seconds 60 >"$WORK/watch.log" 2>&1 &
watch_pid=$!
track_pid "$watch_pid"
wait_for_line "$WORK/watch.log" '^watching' 10 "$watch_pid" ||
  { cat "$WORK/watch.log"; fail "watch did not start"; }
cat "$WORK/watch.log"

step "aiservice-client run"
"$CLIENT" run | tee "$WORK/run.log"
run_rc=${PIPESTATUS[0]}
[ "$run_rc" = 0 ] || fail "run exited with status $run_rc"
grep -q '^verified: ' "$WORK/run.log" || fail "run did not verify its outputs"

step "aiservice-client run (batch of 4, 256 -> 32, no activation)"
"$CLIENT" run --inputs 256 --outputs 32 --batch 4 --activation none --seed 7 |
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
"$SERVICE" --instance killed >"$WORK/killed.log" 2>&1 &
killed_pid=$!
track_pid "$killed_pid"
"$BINDER_HOST_TOOL" wait vendor.velra.hardware.aiservice.IAiService/killed --timeout 10 >/dev/null ||
  fail "the second service did not start"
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

step "stopping the service (SIGTERM)"
kill -TERM "$SERVICE_PID"
wait_pid "$SERVICE_PID" 10
service_rc=$WAIT_RC
cat "$WORK/service.log"
[ "$service_rc" = 0 ] || fail "the service exited with status $service_rc"

step "demo passed: the outputs were verified"
