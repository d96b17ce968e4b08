#!/usr/bin/env bash
# aiservice-client interrupted and bounded: bench stopped by SIGINT (or SIGTERM) prints the figures
# of the runs it timed and exits with status 130 (143), also with --json; a second SIGINT exits at
# once even while a call hangs; a piped bench reports progress on stderr every few seconds; and
# --timeout ends every command against a stopped (SIGSTOP) service with status 124 in time.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

# start_bench ARGS...: a long bench in the background (stdout in bench.out, stderr in bench.err),
# waited for until its timed runs have begun. Sets BENCH_PID.
start_bench() {
  local loaded
  loaded=$(grep -c 'client 4: handle .* loaded' "$WORK/service.log")
  : >"$WORK/bench.out"
  : >"$WORK/bench.err"
  "$CLIENT" bench --iterations 100000000 --warmup 0 --client-id 4 "$@" \
    >"$WORK/bench.out" 2>"$WORK/bench.err" &
  BENCH_PID=$!
  track_pid "$BENCH_PID"
  # Its model is loaded (the service logs it) and its timed runs begin right after.
  local deadline=$((SECONDS + 10))
  until [ "$(grep -c 'client 4: handle .* loaded' "$WORK/service.log")" -gt "$loaded" ]; do
    kill -0 "$BENCH_PID" 2>/dev/null || { cat "$WORK/bench.err"; fail "bench ended early"; }
    [ "$SECONDS" -lt "$deadline" ] || { cat "$WORK/bench.err"; fail "bench did not start"; }
    sleep 0.05
  done
  sleep 0.5
}

start_service

echo "== bench interrupted by SIGINT: the figures so far, status 130"
start_bench
kill -INT "$BENCH_PID"
wait_pid "$BENCH_PID" 10
rc=$WAIT_RC
cat "$WORK/bench.out" "$WORK/bench.err"
[ "$rc" = 130 ] || fail "bench exited with status $rc on SIGINT, not 130"
grep -Eq '^bench: interrupted after [1-9][0-9]* of 100000000 runs' "$WORK/bench.out" ||
  fail "bench did not say how far it came"
grep -Eq '^latency \(us\): min [0-9.]+  p50 [0-9.]+' "$WORK/bench.out" || fail "no partial latency figures"
grep -Eq '^throughput: [0-9]+ runs/s' "$WORK/bench.out" || fail "no partial throughput"
grep -q 'warn aiservice-client: bench: interrupted by SIGINT' "$WORK/bench.err" ||
  fail "bench did not say on stderr that it was interrupted"

echo "== bench --json interrupted by SIGTERM: one document, status 143"
start_bench --json
kill -TERM "$BENCH_PID"
wait_pid "$BENCH_PID" 10
rc=$WAIT_RC
[ "$rc" = 143 ] || fail "bench --json exited with status $rc on SIGTERM, not 143"
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["interrupted"] is True and d["exitStatus"] == 143 and d["completed"] > 0, d
assert d["latencyUs"]["p99"] >= d["latencyUs"]["p50"] > 0, d
' "$WORK/bench.out" || { cat "$WORK/bench.out"; fail "the interrupted document is wrong"; }
# The interrupted benches released what they held at the service.
"$CLIENT" dump >"$WORK/dump" || fail "dump failed"
grep -q '^handles: 0$' "$WORK/dump" || { cat "$WORK/dump"; fail "an interrupted bench left its handle"; }

echo "== a piped bench reports progress on stderr"
start_bench
wait_for_line "$WORK/bench.err" 'info aiservice-client: bench: [0-9]+ of 100000000 runs \([0-9]+%\) in [0-9.]+ s' 8 "$BENCH_PID" ||
  { cat "$WORK/bench.err"; fail "no progress line on stderr within 8 s"; }
! grep -q '%) in ' "$WORK/bench.out" || fail "progress reached stdout"
! grep -q $'\r' "$WORK/bench.err" || fail "a terminal progress bar was drawn into a pipe"

echo "== a second SIGINT exits at once, even while a call hangs"
freeze_pid "$SERVICE_PID" || fail "the service did not stop on SIGSTOP"
kill -INT "$BENCH_PID"
# Two SIGINTs still pending at once merge into one: send the second only once the first is taken
# (no longer pending for the process), however slowly a loaded machine schedules the client.
sigint_pending() {
  local mask
  mask=$(awk '/^ShdPnd:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$mask" ] && [ $((16#$mask & 2)) -ne 0 ]
}
deadline=$((SECONDS + 10))
while sigint_pending "$BENCH_PID" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
sleep 0.3
started=$SECONDS
kill -INT "$BENCH_PID"
# The line checked below says it was the second SIGINT that ended it (had it been ignored, the
# first one's 3 s grace would end the call with another line). The wait is loose because under
# AddressSanitizer _exit first runs the leak check over the whole process, which takes seconds on
# a loaded machine.
wait_pid "$BENCH_PID" 10
rc=$WAIT_RC
[ "$rc" = 130 ] || { cat "$WORK/bench.err"; fail "bench after a second SIGINT: status $rc, not 130"; }
grep -q 'interrupted again (SIGINT); exiting now' "$WORK/bench.err" || fail "bench did not say why it exits"
echo "ok: exited $((SECONDS - started)) s after the second SIGINT"

echo "== --timeout against a stopped service: status 124, in time"
# The service is still stopped: every call waits for ever.
for command in "info" "run" "bench" "dump" "watch" "info --json"; do
  started=$SECONDS
  rc=0
  # shellcheck disable=SC2086
  "$CLIENT" $command --timeout 1.5 >"$WORK/out" 2>"$WORK/err" &
  pid=$!
  track_pid "$pid"
  wait_pid "$pid" 10
  rc=$WAIT_RC
  [ "$rc" = 124 ] || { cat "$WORK/err"; fail "$command --timeout 1.5: status $rc, not 124"; }
  [ $((SECONDS - started)) -le 5 ] || fail "$command --timeout 1.5 took $((SECONDS - started)) s"
  grep -q "error aiservice-client: ${command%% *}: the deadline of 1.5 s (--timeout) passed" "$WORK/err" ||
    { cat "$WORK/err"; fail "$command did not say that its deadline passed"; }
  echo "ok: $command --timeout 1.5 -> $rc"
done
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["exitStatus"] == 124 and d["ok"] is False and "deadline" in d["error"], d
' "$WORK/out" || { cat "$WORK/out"; fail "info --json on the deadline gave no document"; }
kill -CONT "$SERVICE_PID"
# Once it runs again it answers, and a command well within its deadline succeeds.
"$CLIENT" info --timeout 30 >/dev/null || fail "info with a generous deadline failed"
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"
echo "PASS"
