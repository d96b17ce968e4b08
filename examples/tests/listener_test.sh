#!/usr/bin/env bash
# Listeners across processes: aiservice-client watch receives the messages of another client's
# run; two watches started without --client-id get ids of their own and keep their listeners when
# the other ends; a watch that is killed is dropped by the service; a watch whose service stops in
# order says so and exits with status 0, one whose service dies exits with status 4.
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
  wait_for_line "$WORK/watch.log" 'info aiservice-client: watching messages' 10 "$watch_pid" ||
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

echo "== two watches with their default client ids"
for n in 1 2; do
  : >"$WORK/watch$n.log"
  "$CLIENT" watch >"$WORK/watch$n.log" 2>&1 &
  pid=$!
  track_pid "$pid"
  eval "watch${n}_pid=$pid"
  wait_for_line "$WORK/watch$n.log" 'watching messages for client [0-9]+' 10 "$pid" ||
    { cat "$WORK/watch$n.log"; fail "watch $n did not start"; }
done
id1=$(grep -oE 'watching messages for client [0-9]+' "$WORK/watch1.log" | grep -oE '[0-9]+$')
id2=$(grep -oE 'watching messages for client [0-9]+' "$WORK/watch2.log" | grep -oE '[0-9]+$')
[ "$id1" != "$id2" ] || fail "both watches use client id $id1"
"$CLIENT" run --client-id "$id1" --seed 21 >/dev/null || fail "run for watch 1 failed"
"$CLIENT" run --client-id "$id2" --seed 22 >/dev/null || fail "run for watch 2 failed"
wait_for_line "$WORK/watch1.log" 'generated-seed-21.*loaded' 5 "$watch1_pid" || fail "watch 1 missed its run"
wait_for_line "$WORK/watch2.log" 'generated-seed-22.*loaded' 5 "$watch2_pid" || fail "watch 2 missed its run"
! grep -q 'generated-seed-22' "$WORK/watch1.log" || fail "watch 1 got watch 2's messages"
# The first one ends; the second keeps its listener.
kill -INT "$watch1_pid"
wait_pid "$watch1_pid" 5
[ "$WAIT_RC" = 0 ] || fail "watch 1 exited with status $WAIT_RC on SIGINT"
"$CLIENT" run --client-id "$id2" --seed 23 >/dev/null || fail "the second run for watch 2 failed"
wait_for_line "$WORK/watch2.log" 'generated-seed-23.*loaded' 5 "$watch2_pid" ||
  { cat "$WORK/watch2.log"; fail "watch 2 lost its listener when watch 1 ended"; }
kill -INT "$watch2_pid"
wait_pid "$watch2_pid" 5
[ "$WAIT_RC" = 0 ] || fail "watch 2 exited with status $WAIT_RC on SIGINT"
echo "ok: two watches"

echo "== a watch whose service stops in order (SIGTERM)"
start_watch
kill -TERM "$SERVICE_PID"
wait_pid "$watch_pid" 5
rc=$WAIT_RC
cat "$WORK/watch.log"
[ "$rc" = 0 ] || fail "the watch exited with status $rc, not 0"
grep -q 'service stopping' "$WORK/watch.log" || fail "the watch was not told that the service stops"
grep -q 'info aiservice-client: the service stopped' "$WORK/watch.log" ||
  fail "the watch did not say that the service stopped"
! grep -q 'died' "$WORK/watch.log" || fail "the watch took a clean stop for a death"
wait_pid "$SERVICE_PID" 5
[ "$WAIT_RC" = 0 ] || fail "the service exited with status $WAIT_RC"

echo "== a watch whose service dies (SIGKILL)"
start_service
start_watch
kill -KILL "$SERVICE_PID"
wait_pid "$watch_pid" 5
rc=$WAIT_RC
cat "$WORK/watch.log"
[ "$rc" = 4 ] || fail "the watch exited with status $rc, not 4"
grep -q 'error aiservice-client: the service died while watching' "$WORK/watch.log" ||
  fail "the watch did not say that the service died"
wait_pid "$SERVICE_PID" 5
echo "PASS"
