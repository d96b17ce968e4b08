#!/usr/bin/env bash
# aiservice-client's errors and its output: a missing service (status 3, naming the registry
# directory), an unusable registry directory (status 5, one message with what to do, no retrying),
# a service that computes wrong results (status 1), --json output read by a JSON parser (one
# document; JSON lines for watch and bench --progress; bench --duration and --timeout), the
# programs' log lines at the level of BINDER_HOST_LOG; and the service's refusal of a second
# registration of its name, with the cause. (Bad command lines: command_line_test.sh.)
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

# expect STATUS WORDS -- ARGS...: runs the client and checks its exit status and that its stderr
# holds WORDS.
expect() {
  local status=$1 words=$2
  shift 3
  local rc=0
  "$CLIENT" "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
  if [ "$rc" != "$status" ] || ! grep -qF -- "$words" "$WORK/err"; then
    echo "--- stdout"; cat "$WORK/out"; echo "--- stderr"; cat "$WORK/err"
    fail "aiservice-client $*: status $rc (want $status), stderr should hold '$words'"
  fi
  echo "ok: aiservice-client $* -> $rc"
}

# json_ok FILE: FILE holds exactly one JSON document (an object).
json_ok() {
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); assert isinstance(d, dict)' "$1"
}

# One error line on stderr, in the log-line shape, and nothing else.
one_error_line() {
  [ "$(wc -l <"$WORK/err")" = 1 ] || { cat "$WORK/err"; fail "$1: stderr holds more than one line"; }
  grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z error aiservice-client: ' \
    "$WORK/err" || { cat "$WORK/err"; fail "$1: the message is not a log line"; }
}

# Bad command lines, --help and --version of every program: command_line_test.sh.

echo "== no service"
started=$SECONDS
expect 3 "not found in registry directory $BINDER_HOST_DIR" -- info --wait 0.5
[ $((SECONDS - started)) -le 3 ] || fail "looking for a missing service took too long"
expect 3 "IAiService/other not found" -- run --instance other --wait 0
rc=0
BINDER_HOST_DIR="$WORK/nowhere" "$CLIENT" info --wait 0 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 3 ] && grep -qF "the registry directory $WORK/nowhere does not exist" "$WORK/err" ||
  { cat "$WORK/err"; fail "a missing registry directory: status $rc, or not said"; }
# With --json the document is there too, saying what failed.
rc=0
"$CLIENT" info --json --wait 0 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 3 ] || fail "info --json without a service exited with status $rc"
json_ok "$WORK/out" || fail "info --json without a service printed no JSON document"
grep -q '"exitStatus":3' "$WORK/out" && grep -q '"error":"service ' "$WORK/out" ||
  { cat "$WORK/out"; fail "the document does not say what failed"; }

echo "== an unusable registry directory: one message naming it and what to do, status 5, no wait"
mkdir -m 755 "$WORK/open"
: >"$WORK/plain-file"
mkdir -m 700 "$WORK/other"
# registry | words of the message
unusable=(
  "$WORK/open|the registry directory $WORK/open has mode 0755, open to group or others, so services refuse it; chmod 700"
  "$WORK/plain-file|the registry path $WORK/plain-file is not a directory; set BINDER_HOST_DIR"
)
if [ "$(id -u)" = 0 ]; then
  chown 65534 "$WORK/other"
  unusable+=("$WORK/other|the registry directory $WORK/other belongs to uid 65534, not to this user")
else
  echo "(not root: the directory of another user is not tried)"
fi
for entry in "${unusable[@]}"; do
  registry=${entry%%|*}
  words=${entry#*|}
  started=$SECONDS
  for command in info run; do
    rc=0
    BINDER_HOST_DIR=$registry "$CLIENT" "$command" --wait 5 >"$WORK/out" 2>"$WORK/err" || rc=$?
    [ "$rc" = 5 ] || { cat "$WORK/err"; fail "$command with registry $registry: status $rc, not 5"; }
    grep -qF -- "$words" "$WORK/err" || { cat "$WORK/err"; fail "the message does not say '$words'"; }
    one_error_line "registry $registry"
  done
  [ $((SECONDS - started)) -le 2 ] || fail "an unusable registry was retried instead of reported"
  rc=0
  BINDER_HOST_DIR=$registry "$SERVICE" >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" = 1 ] || fail "the service with registry $registry exited with status $rc, not 1"
  grep -F -- "error aiservice-reference-service: cannot register" "$WORK/err" | grep -qF -- "$words" ||
    { cat "$WORK/err"; fail "the service does not say what is wrong with $registry"; }
  ! grep -q "another instance" "$WORK/err" || fail "the service blames another instance"
done
echo "ok: unusable registry directories"

echo "== no directory configured, and the shared default taken by another user"
# In a mount namespace of its own with a fresh /tmp, so that the machine's /tmp is left alone. The
# fresh tmpfs is made ready in the work directory, then moved onto /tmp; when the build tree lies
# under /tmp it is bound in at its own path first, so that the programs and their libraries stay
# where they are looked for.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  rc=0
  build_tree=$(cd "$(dirname "$CLIENT")/.." && pwd)
  mkdir "$WORK/fresh-tmp"
  unshare -m env -u BINDER_HOST_DIR -u XDG_RUNTIME_DIR FRESH="$WORK/fresh-tmp" \
    BUILD_TREE="$build_tree" CLIENT="$build_tree/examples/${CLIENT##*/}" \
    SERVICE="$build_tree/examples/${SERVICE##*/}" bash -c '
    set -u
    mount -t tmpfs tmpfs "$FRESH" || exit 9
    case "$BUILD_TREE" in
      /tmp/*)
        mkdir -p "$FRESH/${BUILD_TREE#/tmp/}" &&
          mount --bind "$BUILD_TREE" "$FRESH/${BUILD_TREE#/tmp/}" || exit 9 ;;
    esac
    mount --move "$FRESH" /tmp || exit 9
    mkdir -m 700 /tmp/binder_host-0 /tmp/home && chown 65534 /tmp/binder_host-0 || exit 9
    export HOME=/tmp/home
    # No service yet: not found (3), not an unusable registry (5), and said why.
    "$CLIENT" info --wait 0.2 2>&1
    echo "before: $?"
    "$SERVICE" >/tmp/service.log 2>&1 &
    service=$!
    trap "kill -TERM $service; wait $service" EXIT
    for _ in $(seq 1 100); do grep -q " serving " /tmp/service.log && break; sleep 0.05; done
    cat /tmp/service.log
    # The service made a private directory; the client finds it there.
    "$CLIENT" info 2>&1
    echo "after: $?"
  ' >"$WORK/out" 2>&1 || rc=$?
  cat "$WORK/out"
  [ "$rc" = 0 ] || fail "the namespace run failed (status $rc)"
  grep -q '^before: 3$' "$WORK/out" || fail "a taken shared directory without a service is not 'not found'"
  grep -q 'no service has made its private registry directory yet' "$WORK/out" ||
    fail "the client does not say why it found nothing"
  grep -q 'serving .* in registry /tmp/binder_host-0-' "$WORK/out" ||
    fail "the service did not make its private directory"
  grep -q '^after: 0$' "$WORK/out" || fail "the client did not find the service in its private directory"
else
  echo "(needs root and unshare -m: not tried)"
fi

echo "== --json for info, run, bench and dump: one document on stdout"
start_service
for command in "info" "run" "bench --iterations 50" "dump"; do
  # shellcheck disable=SC2086
  "$CLIENT" $command --json --client-id 11 >"$WORK/out" 2>"$WORK/err" ||
    { cat "$WORK/err"; fail "$command --json failed"; }
  json_ok "$WORK/out" || { cat "$WORK/out"; fail "$command --json did not print one JSON document"; }
  grep -q '"ok":true' "$WORK/out" || fail "$command --json does not say ok"
done
"$CLIENT" bench --json --iterations 50 >"$WORK/out" 2>/dev/null
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["completed"] == 50 and not d["interrupted"], d
assert 0 < d["latencyUs"]["p50"] <= d["latencyUs"]["max"], d
' "$WORK/out" || fail "bench --json lacks its figures"
"$CLIENT" dump --json >"$WORK/out" 2>/dev/null
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
lines = d["lines"]
assert all(isinstance(l, str) and "\\n" not in l for l in lines), d
assert any(l.startswith("handles: ") for l in lines), d
assert not d["truncated"], d
' "$WORK/out" || { cat "$WORK/out"; fail "dump --json does not give the dump's lines"; }
echo "ok: --json"

echo "== watch --json: one JSON object per line, each message, then why it ended"
"$CLIENT" watch --json --client-id 12 >"$WORK/watch.out" 2>"$WORK/watch.err" &
watcher=$!
track_pid "$watcher"
wait_for_line "$WORK/watch.err" "watching messages for client 12" 10 "$watcher" ||
  { cat "$WORK/watch.err"; fail "watch --json did not start"; }
"$CLIENT" run --client-id 12 >/dev/null 2>&1 || fail "a run beside the watch failed"
wait_for_line "$WORK/watch.out" 'model unloaded' 10 "$watcher" ||
  { cat "$WORK/watch.out"; fail "the run's messages did not reach watch --json"; }
kill -INT "$watcher"
wait_pid "$watcher" 15
[ "$WAIT_RC" = 0 ] || { cat "$WORK/watch.err"; fail "watch --json stopped by SIGINT exited $WAIT_RC"; }
python3 -c '
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
messages = [l for l in lines if l["type"] == "message"]
assert any(m["message"].endswith(": model unloaded") for m in messages), lines
assert all(m["time"].endswith("Z") for m in messages), lines
assert lines[-1]["type"] == "end" and lines[-1]["messages"] == len(messages), lines
assert lines[-1]["exitStatus"] == 0 and lines[-1]["reason"] == "interrupted by SIGINT", lines
' "$WORK/watch.out" || { cat "$WORK/watch.out"; fail "watch --json is not one object per message"; }
echo "ok: watch --json"

echo "== bench --duration: as many runs as fit; --json --progress: JSON lines"
started=$SECONDS
"$CLIENT" bench --json --duration 1 >"$WORK/out" 2>"$WORK/err" || { cat "$WORK/err"; fail "bench --duration 1 failed"; }
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["ok"] and d["durationSeconds"] == 1 and d["iterations"] is None, d
assert d["completed"] > 0 and 1 <= d["seconds"] < 10, d
' "$WORK/out" || { cat "$WORK/out"; fail "bench --duration 1 did not run for a second"; }
# --iterations bounds a time-boxed run too.
"$CLIENT" bench --json --duration 60 --iterations 20 >"$WORK/out" 2>/dev/null || fail "bench --duration 60 --iterations 20 failed"
grep -q '"completed":20,' "$WORK/out" || { cat "$WORK/out"; fail "--iterations did not bound --duration"; }
"$CLIENT" bench --json --progress --duration 2.5 >"$WORK/out" 2>"$WORK/err" || { cat "$WORK/err"; fail "bench --progress failed"; }
python3 -c '
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
progress = [l for l in lines[:-1] if l["type"] == "progress"]
assert len(progress) == len(lines) - 1 and len(progress) >= 1, lines
assert all(0 < p["completed"] and p["durationSeconds"] == 2.5 for p in progress), lines
assert [p["completed"] for p in progress] == sorted(p["completed"] for p in progress), lines
assert lines[-1]["type"] == "result" and lines[-1]["ok"], lines[-1]
assert lines[-1]["completed"] >= progress[-1]["completed"], lines
' "$WORK/out" || { cat "$WORK/out"; fail "bench --json --progress is not progress lines and a result"; }
echo "ok: bench --duration, --progress"

echo "== bench --timeout: the runs done are reported, status 124"
rc=0
"$CLIENT" bench --json --iterations 100000000 --timeout 2.5 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 124 ] || { cat "$WORK/err"; fail "bench --timeout 2.5 exited $rc, not 124"; }
grep -q "bench: the deadline of 2.5 s (--timeout) passed before the command finished; stopping" "$WORK/err" ||
  { cat "$WORK/err"; fail "bench did not say that its deadline passed"; }
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["timedOut"] and not d["interrupted"] and d["exitStatus"] == 124 and not d["ok"], d
assert d["completed"] > 0 and d["latencyUs"]["p50"] > 0, d
' "$WORK/out" || { cat "$WORK/out"; fail "bench --timeout did not report the runs it finished"; }
rc=0
"$CLIENT" bench --iterations 100000000 --timeout 2.5 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 124 ] && grep -q "^bench: stopped by --timeout after [1-9][0-9]* of 100000000 runs" "$WORK/out" &&
  grep -q "^latency (us): " "$WORK/out" || { cat "$WORK/out" "$WORK/err"; fail "bench --timeout printed no figures"; }
# The service's resources were released: the dump shows no handle of the bench.
"$CLIENT" dump >"$WORK/out" 2>/dev/null
grep -q "^handles: 0" "$WORK/out" || { cat "$WORK/out"; fail "bench --timeout left its handle behind"; }
echo "ok: bench --timeout"

echo "== the programs' log lines obey BINDER_HOST_LOG"
BINDER_HOST_LOG=error "$SERVICE" --instance quiet >"$WORK/quiet.log" 2>&1 &
quiet=$!
track_pid "$quiet"
"$CLIENT" run --instance quiet --wait 10 >/dev/null 2>"$WORK/err" || { cat "$WORK/err"; fail "run against the quiet service failed"; }
stop_pid "$quiet"
[ "$WAIT_RC" = 0 ] || fail "the quiet service exited $WAIT_RC"
[ ! -s "$WORK/quiet.log" ] || { cat "$WORK/quiet.log"; fail "with BINDER_HOST_LOG=error the service printed info lines"; }
# warn hides the client's info lines (watch says what it watches at info), error keeps errors.
BINDER_HOST_LOG=warn "$CLIENT" watch --seconds 0.5 >/dev/null 2>"$WORK/err" || fail "watch at warn failed"
[ ! -s "$WORK/err" ] || { cat "$WORK/err"; fail "with BINDER_HOST_LOG=warn the client printed info lines"; }
rc=0
BINDER_HOST_LOG=error "$CLIENT" info --instance missing --wait 0 >/dev/null 2>"$WORK/err" || rc=$?
[ "$rc" = 3 ] && grep -q " error aiservice-client: " "$WORK/err" || { cat "$WORK/err"; fail "errors are not printed at error"; }
echo "ok: BINDER_HOST_LOG"

echo "== a second service under the same name"
rc=0
"$SERVICE" >"$WORK/second.log" 2>&1 || rc=$?
cat "$WORK/second.log"
[ "$rc" = 1 ] || fail "a second service exited with status $rc, not 1"
grep -q "error aiservice-reference-service: cannot register" "$WORK/second.log" ||
  fail "the second service did not say why"
grep -q "cannot register .*: another process already serves it (its socket .* answers)" "$WORK/second.log" ||
  fail "the second service's messages do not give the cause"
! grep -q "is another instance running" "$WORK/second.log" || fail "the second service guessed"
echo "== a file in the way of the service's socket"
: >"$BINDER_HOST_DIR/vendor.velra.hardware.aiservice.IAiService@blocked"
rc=0
"$SERVICE" --instance blocked >"$WORK/third.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a service whose socket path is taken by a file exited with status $rc"
grep -q "cannot register .*: a file that is not a socket is in the way: .*@blocked (remove it)" \
  "$WORK/third.log" || { cat "$WORK/third.log"; fail "the service did not name the file in the way"; }
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the first service exited with status $WAIT_RC"

echo "== a service that computes wrong results"
start_service --test-fault=skew-output
expect 1 "differ from the local computation" -- run
grep -q '^MISMATCH output 0\[0\]' "$WORK/out" || fail "run did not show the mismatch"
expect 1 "differ from the local computation" -- bench --iterations 10
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the skewing service exited with status $WAIT_RC"

echo "PASS"
