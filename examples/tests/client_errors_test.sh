#!/usr/bin/env bash
# aiservice-client's errors: bad command lines (status 2), a missing service (status 3, naming
# the registry directory), a service that computes wrong results (status 1), --help for every
# command; and the service refusing a second registration of its name.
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

echo "== bad command lines"
expect 2 "Usage: aiservice-client COMMAND" --
expect 2 "unknown command 'frobnicate'" -- frobnicate
expect 2 "--inputs needs a whole number from 1 to 4096, not '0'" -- run --inputs 0
expect 2 "--inputs needs a whole number" -- run --inputs 12abc
expect 2 "--iterations needs a whole number from 1" -- bench --iterations -5
expect 2 "--activation must be relu or none" -- run --activation tanh
expect 2 "unexpected argument 'extra'" -- info extra
expect 2 "option --seed needs a value" -- run --seed
expect 2 "unknown option '--inputs'" -- info --inputs 3
expect 2 "--seconds needs a number" -- watch --seconds -1
expect 2 "--wait needs a number" -- info --wait=soon
expect 2 "does not fit in one buffer" -- run --inputs 4096 --outputs 4096

echo "== --help"
for command in info run bench watch dump; do
  "$CLIENT" "$command" --help >"$WORK/out" 2>&1 || fail "$command --help exited non-zero"
  grep -q "^Usage: aiservice-client $command" "$WORK/out" || fail "$command --help shows no usage"
done
"$CLIENT" --help >"$WORK/out" || fail "--help exited non-zero"
grep -q "bench" "$WORK/out" || fail "--help does not list the commands"
echo "ok: --help"

echo "== no service"
started=$SECONDS
expect 3 "not found in registry directory $BINDER_HOST_DIR" -- info --wait 0.5
[ $((SECONDS - started)) -le 3 ] || fail "looking for a missing service took too long"
expect 3 "IAiService/other not found" -- run --instance other --wait 0

echo "== a service that computes wrong results"
start_service --test-fault=skew-output
expect 1 "differ from the local computation" -- run
grep -q '^MISMATCH output 0\[0\]' "$WORK/out" || fail "run did not show the mismatch"
expect 1 "differ from the local computation" -- bench --iterations 10

echo "== a second service under the same name"
rc=0
"$SERVICE" >"$WORK/second.log" 2>&1 || rc=$?
cat "$WORK/second.log"
[ "$rc" = 1 ] || fail "a second service exited with status $rc, not 1"
grep -q "cannot register" "$WORK/second.log" || fail "the second service did not say why"
stop_pid "$SERVICE_PID"
[ "$WAIT_RC" = 0 ] || fail "the first service exited with status $WAIT_RC"
echo "PASS"
