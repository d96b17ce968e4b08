#!/usr/bin/env bash
# The service dies while aiservice-client bench is calling it: the client must say so and exit
# with status 4 within a few seconds, never hang. Once for a crash (SIGKILL) and once for an
# orderly stop (SIGTERM).
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

for signal in KILL TERM; do
  echo "== service stopped with SIG$signal during bench"
  start_service
  # Emptied here too: the redirection below happens in the background child, and the wait must
  # not find the previous round's line.
  : >"$WORK/bench.out"
  "$CLIENT" bench --iterations 100000000 --warmup 0 >"$WORK/bench.out" 2>"$WORK/bench.err" &
  bench_pid=$!
  track_pid "$bench_pid"
  wait_for_line "$WORK/bench.out" '^bench: ' 10 "$bench_pid" ||
    { cat "$WORK/bench.err" >&2; fail "bench did not start its timed runs"; }
  sleep 0.3
  kill -"$signal" "$SERVICE_PID"
  started=$SECONDS
  wait_pid "$bench_pid" 5
  rc=$WAIT_RC
  cat "$WORK/bench.err"
  [ "$rc" != 124 ] || fail "the client still runs 5 s after the service died (SIG$signal)"
  [ "$rc" = 4 ] || fail "the client exited with status $rc, not 4 (SIG$signal)"
  grep -q 'the service died during run (call [0-9]* of 100000000)' "$WORK/bench.err" ||
    fail "the client did not say that the service died (SIG$signal)"
  echo "client exited with status $rc after $((SECONDS - started)) s"
  wait_pid "$SERVICE_PID" 5
done
echo "PASS"
