#!/usr/bin/env bash
# Listeners across processes: aiservice-client watch receives the messages of another client's
# run; a watch that is killed is dropped by the service; a watch whose service stops is told so
# and exits with status 4.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

start_watch() {
  # A fresh log: the previous watch's "watching" line must not be taken for this one's.
  rm -f "$WORK/watch.log"
  "$CLIENT" watch --client-id 5 >"$WORK/watch.log" 2>&1 &
  watch_pid=$!
  track_pid "$watch_pid"
  wait_for_line "$WORK/watch.log" '^watching' 10 "$watch_pid" ||
    { cat "$WORK/watch.log"; fail "watch did not start"; }
}

start_service
echo "== messages of another process's run"
start_watch
"$CLIENT" run --client-id 5 >/dev/null || fail "run failed"
wait_for_line "$WORK/watch.log" 'model unloaded' 5 "$watch_pid" ||
  { cat "$WORK/watch.log"; fail "the watch did not get the unload message"; }
cat "$WORK/watch.log"
for words in 'listening to client 5' 'loaded (16 inputs, 8 outputs, relu)' 'run 1 done (batch 2)'; do
  grep -qF "$words" "$WORK/watch.log" || fail "the watch did not get '$words'"
done

echo "== a killed watch is dropped"
"$CLIENT" dump >"$WORK/dump" || fail "dump failed"
grep -q '^listeners: 1' "$WORK/dump" || fail "the service does not list the listener"
kill -KILL "$watch_pid"
wait_pid "$watch_pid" 5
deadline=$((SECONDS + 5))
until "$CLIENT" dump >"$WORK/dump" && grep -q '^listeners: 0' "$WORK/dump"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the dead listener is still registered after 5 s"
  sleep 0.1
done
grep -q 'client 5: listener died; dropped' "$WORK/service.log" || fail "the drop was not logged"
echo "ok: dropped"

echo "== a watch whose service stops"
start_watch
kill -TERM "$SERVICE_PID"
wait_pid "$watch_pid" 5
rc=$WAIT_RC
cat "$WORK/watch.log"
[ "$rc" = 4 ] || fail "the watch exited with status $rc, not 4"
grep -q 'service stopping' "$WORK/watch.log" || fail "the watch was not told that the service stops"
grep -q 'the service died while watching' "$WORK/watch.log" || fail "the watch did not say why"
wait_pid "$SERVICE_PID" 5
[ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"
echo "PASS"
