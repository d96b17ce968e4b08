#!/usr/bin/env bash
# Per-client limits and reclaiming: while a client holds its handle and buffers, another process
# with the same client id is refused with LIMIT; once the holder is killed, the service drops what
# it held and the same request succeeds. Once with the handle limit reached, once with the buffer
# limit reached.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

# limits | words of the refusal while the holder lives
cases=(
  "--max-handles 1 --max-buffers 64|create: client 3 already has 1 handles (error 10 LIMIT)"
  "--max-handles 2 --max-buffers 3|allocateBuffer (output): allocateBuffer: client 3 would exceed 3 buffers"
)
for entry in "${cases[@]}"; do
  limits=${entry%%|*}
  words=${entry#*|}
  echo "== service with $limits"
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
  [ "$rc" = 1 ] || fail "run beside a live holder exited with status $rc, not 1"
  grep -qF "$words" "$WORK/err" || fail "the refusal does not say '$words'"

  kill -KILL "$holder"
  wait_pid "$holder" 5
  # The service learns of the holder's death asynchronously (its session ends, then the reclaim):
  # a run at once may still meet the limit, so give it a few seconds under load before judging.
  ran=0
  for _ in $(seq 1 100); do
    if "$CLIENT" run --client-id 3 >"$WORK/out" 2>"$WORK/err"; then
      ran=1
      break
    fi
    grep -qF "$words" "$WORK/err" || break
    sleep 0.05
  done
  [ "$ran" = 1 ] || { cat "$WORK/err"; fail "run after the holder died failed"; }
  grep -q '^verified: ' "$WORK/out" || fail "run after the holder died did not verify"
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
  echo "ok: reclaimed"
  stop_pid "$SERVICE_PID"
  [ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"
done
echo "PASS"
