#!/usr/bin/env bash
# aiservice-client's errors and its command line: bad command lines and instance names (status 2,
# one message line with a hint to --help), --help and --version on stdout, a missing service
# (status 3, naming the registry directory), an unusable registry directory (status 5, one message
# with what to do, no retrying), a service that computes wrong results (status 1), --json output
# read by a JSON parser; and the service's own command line and its refusal of a second
# registration of its name, with the cause.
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

echo "== bad command lines: status 2, one line, a hint to --help"
expect 2 "a command is needed" --
expect 2 "unknown command 'frobnicate'; see 'aiservice-client --help'" -- frobnicate
expect 2 "unknown option '--frobnicate'" -- --frobnicate
expect 2 "run: --inputs: Value 0 not in range 1 to 4096; see 'aiservice-client run --help'" -- run --inputs 0
expect 2 "--inputs: Value 12abc not in range" -- run --inputs 12abc
expect 2 "--iterations: Value -5 not in range 1 to 100000000" -- bench --iterations -5
expect 2 "--activation: tanh not in {relu,none}" -- run --activation tanh
expect 2 "info: unexpected argument 'extra'" -- info extra
expect 2 "--seed: 1 required UINT missing" -- run --seed
expect 2 "info: unknown option '--inputs'" -- info --inputs 3
expect 2 "--seconds: must be more than 0" -- watch --seconds -1
expect 2 "--seconds: must be more than 0 and at most 86400, not '0'" -- watch --seconds 0
expect 2 "--wait: must be a number from 0 to 3600, not 'soon'" -- info --wait=soon
expect 2 "--timeout: must be more than 0" -- info --timeout 0
expect 2 "does not fit in one buffer" -- run --inputs 4096 --outputs 4096
expect 2 "--timeout must be longer than --seconds" -- watch --seconds 5 --timeout 2
one_error_line "a bad command line"
# A bad instance name is a bad command line, said at once (not a missing service after a wait).
expect 2 "--instance: the name must be <interface>/<instance>, with exactly one slash" -- \
  info --instance a/b
one_error_line "a bad instance name"
expect 2 "--instance: the instance part has a character outside" -- run --instance 'x y'
expect 2 "--instance: the instance part starts with a dot" -- dump --instance .hidden
rc=0
"$SERVICE" --instance a/b >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 2 ] || fail "the service with a bad instance exited with status $rc, not 2"
grep -qF "error aiservice-reference-service: --instance: the name must be" "$WORK/err" ||
  fail "the service did not say why the instance is bad"
rc=0
"$SERVICE" --threads 0 >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 2 ] && grep -qF -- "--threads: Value 0 not in range 1 to 64" "$WORK/err" ||
  { cat "$WORK/err"; fail "the service took --threads 0 (status $rc)"; }
echo "ok: bad command lines"

echo "== --help and --version: stdout, status 0"
for command in info run bench watch dump; do
  "$CLIENT" "$command" --help >"$WORK/out" 2>"$WORK/err" || fail "$command --help exited non-zero"
  grep -q "^Usage: aiservice-client $command" "$WORK/out" || fail "$command --help shows no usage"
  grep -q "Exit status: " "$WORK/out" || fail "$command --help does not list the exit statuses"
  [ ! -s "$WORK/err" ] || fail "$command --help wrote to stderr"
done
"$CLIENT" run --help >"$WORK/out"
grep -q -- '--inputs INT:INT in \[1 - 4096\]=16' "$WORK/out" || fail "run --help does not give the range of --inputs"
"$CLIENT" bench --help >"$WORK/out"
grep -q -- '--inputs INT:INT in \[1 - 4096\]=64' "$WORK/out" || fail "bench --help does not give its own default"
"$CLIENT" --help >"$WORK/out" || fail "--help exited non-zero"
grep -q "bench" "$WORK/out" || fail "--help does not list the commands"
for program in "$CLIENT" "$SERVICE"; do
  "$program" --version >"$WORK/out" 2>"$WORK/err" || fail "$program --version exited non-zero"
  grep -Eq '^aiservice-(client|reference-service) [0-9]+\.[0-9]+\.[0-9]+' "$WORK/out" ||
    { cat "$WORK/out"; fail "$program --version gives no version on stdout"; }
done
"$SERVICE" --help >"$WORK/out" || fail "the service's --help exited non-zero"
grep -q -- '--threads INT:INT in \[1 - 64\]=4' "$WORK/out" || fail "the service's --help gives no range"
echo "ok: --help, --version"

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
assert "handles: " in d["text"], d
' "$WORK/out" || fail "dump --json lacks the dump"
echo "ok: --json"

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
