#!/usr/bin/env bash
# binder_host_test.sh BINDER_HOST SERVICE: binder-host against a real reference service over a
# private registry directory: list (alive with the service's pid, stale after a SIGKILL), ping,
# wait (early, late, timed out), dump, clean (stale sockets only), each with --json, a service
# that does not answer, an unusable registry, one that does not exist, and the exit status of
# usage errors (their messages: examples/tests/command_line_test.sh).
set -u -o pipefail
tool=$1
service=$2
name=vendor.velra.hardware.aiservice.IAiService/default

work=$(mktemp -d "${TMPDIR:-/tmp}/binder-host-test.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
export BINDER_HOST_DIR="$work/registry"
mkdir -m 700 "$BINDER_HOST_DIR"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/out "$work"/err "$work"/service.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# run EXPECTED_STATUS ARGS...: runs the tool, output in $work/out and $work/err.
run() {
  local expected=$1
  shift
  "$tool" "$@" >"$work/out" 2>"$work/err"
  local rc=$?
  [ "$rc" = "$expected" ] || fail "binder-host $* exited $rc, expected $expected"
}
out_has() { grep -Eq -- "$1" "$work/out" || fail "stdout lacks /$1/"; }
err_has() { grep -Eq -- "$1" "$work/err" || fail "stderr lacks /$1/"; }
err_empty() { [ ! -s "$work/err" ] || fail "stderr is not empty"; }
# Messages have the shared shape: UTC time with milliseconds, level, source.
err_shaped() {
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z error binder-host: ' \
    "$work/err" || fail "stderr has no line of the shared shape"
}
# A usage error: "binder-host: message" and a hint, no log line.
err_usage() {
  [ "$(wc -l <"$work/err")" = 2 ] && grep -q '^binder-host: ' "$work/err" &&
    grep -q "^Run 'binder-host help.*' for usage\.$" "$work/err" || fail "stderr is not a usage error"
}
# json_has PYTHON: stdout is one JSON document `d` for which PYTHON holds.
json_has() {
  python3 -c "import json, sys; d = json.load(open(sys.argv[1])); assert $1, d" "$work/out" ||
    fail "the JSON document does not have: $1"
}

start_service() {
  "$service" "$@" >"$work/service.log" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
}

echo "== usage, help, version"
run 0 --help
out_has '^Usage: ' && out_has 'list' && out_has 'clean' && err_empty
run 0 ping --help
out_has 'more than 0, at most 86400' && err_empty
run 0 --version
out_has '^binder-host [0-9]+\.[0-9]+' && err_empty
for args in "" "frobnicate" "ping" "ping noslash" "ping a/b/c" "wait a/b --timeout 0" \
  "wait a/b --timeout x" "list --bogus"; do
  # shellcheck disable=SC2086
  run 2 $args
  err_usage
done

echo "== a registry directory that does not exist: an error, not an empty registry"
for command in list clean "ping $name" "dump $name" "list --json"; do
  # shellcheck disable=SC2086
  run 1 --registry "$work/nonexistent" $command
  err_has "the registry directory $work/nonexistent does not exist"
  err_shaped
done
json_has 'd["ok"] is False and d["exitStatus"] == 1 and "does not exist" in d["error"]'
# wait waits for it: a service makes it when it starts.
run 1 --registry "$work/nonexistent" wait "$name" --timeout 0.3
err_has 'did not appear within 0.3 s'
[ ! -e "$work/nonexistent" ] || fail "binder-host made the registry directory"

echo "== an empty registry"
run 0 list
out_has '^NAME +STATE +ANSWERS +PID +UID$'
[ "$(wc -l <"$work/out")" = 1 ] || fail "an empty registry lists something"
run 1 ping "$name"
err_has "no service $name in $BINDER_HOST_DIR"
err_shaped
start=$SECONDS
run 1 wait "$name" --timeout 0.5
err_has 'did not appear within 0.5 s'
[ $((SECONDS - start)) -lt 10 ] || fail "wait --timeout 0.5 took $((SECONDS - start)) s"

echo "== a live service: wait sees it start, list, ping, dump"
"$tool" wait "$name" --timeout 60 >"$work/wait.out" 2>&1 &
waiter=$!
pids+=("$waiter")
start_service
wait "$waiter" || fail "wait for a service that starts late exited $?"
grep -q "^$name: ready$" "$work/wait.out" || fail "wait did not say ready"
run 0 wait "$name" --timeout 30
run 0 list
out_has "^$name +alive +yes +$service_pid +$(id -u)\$"
run 0 list --json
out_has "\"name\":\"$name\",\"state\":\"alive\",\"answers\":true,\"pid\":$service_pid,\"uid\":$(id -u)"
json_has 'd["ok"] and d["registry"] == "'"$BINDER_HOST_DIR"'" and len(d["services"]) == 1'
run 0 ping "$name"
out_has "^$name: answered in [0-9.]+ ms$"
run 0 ping "$name" --json
json_has 'd["ok"] and d["name"] == "'"$name"'" and d["answered"] and d["ms"] > 0'
run 0 wait "$name" --json --timeout 30
json_has 'd["ok"] and d["ready"] and d["seconds"] >= 0'
run 0 dump "$name"
out_has '^interface: vendor\.velra\.hardware\.aiservice\.IAiService version 1'
out_has "^pid $service_pid,"
run 0 dump "$name" -- --all -x
out_has '^interface: '
run 0 dump "$name" --json
json_has 'd["ok"] and any(l.startswith("interface: ") for l in d["lines"]) and any(l.startswith("pid '"$service_pid"',") for l in d["lines"])'
err_empty

echo "== a service that does not answer"
kill -STOP "$service_pid"
# kill returns before the signal takes effect: a ping in between would still be answered.
for _ in $(seq 1 500); do
  [ "$(ps -o stat= -p "$service_pid" | cut -c1)" = T ] && break
  sleep 0.02
done
start=$SECONDS
run 1 ping "$name" --timeout 0.5
err_has 'did not answer within 0.5 s'
run 1 dump "$name" --timeout 0.5
err_has 'did not finish its dump within 0.5 s'
run 1 wait "$name" --timeout 0.5
err_has 'did not answer within 0.5 s'
[ $((SECONDS - start)) -lt 20 ] || fail "time limits took $((SECONDS - start)) s"
# Still listed as alive, its socket being held, but not answering.
run 0 list --timeout 0.5
out_has "^$name +alive +no +$service_pid "
err_empty  # the sessions it gave up on are its own doing: nothing to report
kill -CONT "$service_pid"
run 0 ping "$name" --timeout 30

echo "== a killed service leaves a stale name; clean removes only stale sockets"
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null
run 0 list
out_has "^$name +stale +- +- +-\$"
run 1 ping "$name"
err_has "$name is stale in $BINDER_HOST_DIR"
run 1 ping "$name" --json
json_has 'd["ok"] is False and d["command"] == "ping" and "is stale" in d["error"]'
: >"$BINDER_HOST_DIR/pkg.IName@not-a-socket"
other=vendor.velra.hardware.aiservice.IAiService/other
start_service --instance other
run 0 wait "$other" --timeout 30
kill -KILL "$service_pid"
wait "$service_pid" 2>/dev/null
start_service  # takes over the stale name
run 0 wait "$name" --timeout 30
run 0 list
out_has "^$other +stale "
out_has "^$name +alive +yes +$service_pid "
run 0 clean --json
json_has 'd["ok"] and d["removed"] == ["'"$other"'"]'
run 0 list
[ "$(wc -l <"$work/out")" = 2 ] || fail "clean left or removed the wrong names"
out_has "^$name +alive "
[ -f "$BINDER_HOST_DIR/pkg.IName@not-a-socket" ] || fail "clean removed a file that is not a socket"
run 0 clean
out_has '^no stale names in '
run 0 clean --json
json_has 'd["ok"] and d["removed"] == []'
run 0 ping "$name"

echo "== an unusable registry"
chmod 755 "$BINDER_HOST_DIR"
for command in list clean "ping $name" "wait $name --timeout 5"; do
  # shellcheck disable=SC2086
  run 1 $command
  err_has "registry directory $BINDER_HOST_DIR is open to its group or others"
  [ "$(wc -l <"$work/err")" = 1 ] || fail "binder-host $command said it more than once"
done
chmod 700 "$BINDER_HOST_DIR"

echo "== list --json is valid JSON whatever bytes the registry's path holds"
odd="$work/registry-"$'\xff\xc3'"-odd"
mkdir -m 700 "$odd"
BINDER_HOST_DIR="$odd" run 0 list --json
python3 -c '
import json, sys
document = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
assert document["registry"].endswith("registry-\ufffd\ufffd-odd"), document
assert document["services"] == [], document
' "$work/out" || fail "list --json with invalid UTF-8 in the registry path"

echo "== settings: each value in force and where it came from; a bad value logged once"
BINDER_HOST_MAX_NESTING=12 BINDER_HOST_RING_KB=lots BINDER_HOST_POLL_US=5000 run 0 settings
out_has '^BINDER_HOST_MAX_NESTING +12 +environment '
out_has '^BINDER_HOST_RING_KB +256 +default '
out_has '^BINDER_HOST_POLL_US +50 +default '
out_has '^BINDER_HOST_QUEUE_HIGH_BYTES +16777216 +default '
out_has "^BINDER_HOST_DIR +$BINDER_HOST_DIR +environment "
out_has "the environment's \"lots\" is not valid"
[ "$(grep -c 'ignoring BINDER_HOST_RING_KB="lots"' "$work/err")" = 1 ] || fail "RING_KB not logged once"
[ "$(grep -c 'ignoring BINDER_HOST_POLL_US="5000"' "$work/err")" = 1 ] || fail "POLL_US not logged once"
BINDER_HOST_IDLE_TIMEOUT_MS=0 run 0 settings --json
python3 -c '
import json, sys
rows = {row["name"]: row for row in json.load(open(sys.argv[1]))["settings"]}
idle = rows["BINDER_HOST_IDLE_TIMEOUT_MS"]
assert idle["value"] == "300000" and idle["source"] == "default" and idle["ignored"] == "0", idle
assert rows["BINDER_HOST_LOG"]["value"] == "warn", rows["BINDER_HOST_LOG"]
assert all(row["name"].startswith("BINDER_HOST_") for row in rows.values())
' "$work/out" || fail "settings --json"

echo "PASS"
