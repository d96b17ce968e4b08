#!/usr/bin/env bash
# Per-client limits and reclaiming: a client is a process, so while one client holds the handles
# and buffers allowed to it, another process with the same client id still has its own allowance;
# a process that asks for more than its own allowance is refused with LIMIT; once the holder is
# killed, the service drops everything it held at once. A service at its descriptor limit closes
# the connection it cannot serve: the client says so and exits with status 4.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

echo "== a run past its own allowance"
start_service --max-buffers 1
rc=0
"$CLIENT" run --client-id 3 >"$WORK/out" 2>"$WORK/err" || rc=$?
cat "$WORK/err"
[ "$rc" = 1 ] || fail "run past its own allowance exited with status $rc, not 1"
grep -qF "allocateBuffer: client 3 would exceed 1 buffers" "$WORK/err" ||
  fail "the refusal does not say what was exceeded"
grep -qF "(error 10 LIMIT)" "$WORK/err" || fail "the refusal is not LIMIT"
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"

# Limits that the holder fills: the handles, then the buffers, of one client process.
for limits in "--max-handles 1 --max-buffers 64" "--max-handles 1 --max-buffers 3"; do
  echo "== holder and another process of client 3, service with $limits"
  # shellcheck disable=SC2086
  start_service $limits
  # Emptied here, not only by the redirection below, which happens in the background child: the
  # wait must not find the previous case's holder's line.
  : >"$WORK/holder.out"
  "$CLIENT" bench --client-id 3 --iterations 100000000 --warmup 0 >"$WORK/holder.out" 2>&1 &
  holder=$!
  track_pid "$holder"
  wait_for_line "$WORK/holder.out" '^bench: ' 10 "$holder" ||
    { cat "$WORK/holder.out"; fail "the holding client did not start"; }

  rc=0
  "$CLIENT" run --client-id 3 >"$WORK/out" 2>"$WORK/err" || rc=$?
  cat "$WORK/err"
  [ "$rc" = 0 ] || fail "run beside a live holder of the same client id exited with status $rc"
  grep -q '^verified: ' "$WORK/out" || fail "run beside the holder did not verify"

  "$CLIENT" dump >"$WORK/dump" || fail "dump failed"
  grep -q '^handles: 0$' "$WORK/dump" && fail "the holder's handle is not listed"
  kill -KILL "$holder"
  wait_pid "$holder" 5
  # The service sees the holder's exit at once (a pidfd); give it a few seconds under load.
  reclaimed=0
  for _ in $(seq 1 100); do
    "$CLIENT" dump >"$WORK/dump" || fail "dump failed"
    if grep -q '^handles: 0$' "$WORK/dump" && grep -q '^buffers: 0 ' "$WORK/dump"; then
      reclaimed=1
      break
    fi
    sleep 0.05
  done
  [ "$reclaimed" = 1 ] || { cat "$WORK/dump"; fail "the dead client's handle or buffers are still held"; }
  grep -q 'exited: reclaimed 1 handles' "$WORK/service.log" || fail "the reclaim was not logged"
  echo "ok: reclaimed"
  stop_pid "$SERVICE_PID"
  [ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"
done

echo "== a service at its descriptor limit"
start_service
# The limit bounds descriptor numbers: set to the lowest number the service leaves free, its next
# descriptor fails with EMFILE. Read once its descriptors hold still (every thread and descriptor
# of a serving service exists by now, but give it time under load).
lowest_free() {
  local fds
  fds=" $(find "/proc/$SERVICE_PID/fd" -mindepth 1 -maxdepth 1 -printf '%f ') "
  local n=0
  while [[ "$fds" == *" $n "* ]]; do n=$((n + 1)); done
  echo "$n"
}
count=$(lowest_free)
still=0
for _ in $(seq 1 200); do
  [ "$still" -ge 10 ] && break
  sleep 0.05
  now=$(lowest_free)
  if [ "$now" = "$count" ]; then still=$((still + 1)); else still=0; count=$now; fi
done
original=$(prlimit --pid "$SERVICE_PID" --nofile --noheadings --output SOFT)
prlimit --pid "$SERVICE_PID" --nofile="$count:" || fail "cannot lower the service's limit"
rc=0
"$CLIENT" info >"$WORK/out" 2>"$WORK/err" || rc=$?
cat "$WORK/err"
[ "$rc" = 4 ] || fail "info against a service at its descriptor limit exited with status $rc, not 4"
grep -qF "refused or closed the connection" "$WORK/err" || fail "the message does not say what happened"
grep -qF "does not serve" "$WORK/err" && fail "the client blames the service's interface"
prlimit --pid "$SERVICE_PID" --nofile="$original:" || fail "cannot restore the service's limit"
"$CLIENT" info >"$WORK/out" 2>"$WORK/err" || { cat "$WORK/err"; fail "info failed once descriptors were free"; }
echo "ok: refused at the descriptor limit, served after"
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"
echo "PASS"
