#!/usr/bin/env bash
# command_line_test.sh BUILD_DIR: the command line of the five installed programs, in one style.
#
# - usage errors: status 2, exactly two lines on stderr, "PROGRAM: message" (no time or level) and
#   a hint to the help of the command ("Run 'PROGRAM help COMMAND' for usage."), nothing on
#   stdout; the message says what is wrong, unexpected arguments in the order given;
# - help: --help, `help`, `help COMMAND` and `COMMAND --help` on stdout with status 0, plain type
#   words (no CLI11 type notes), ranges and defaults, and examples;
# - --version: "PROGRAM X.Y.Z" on stdout, status 0, for every program;
# - BINDER_HOST_LOG: a bad value said once as a warning line, the defaults kept.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"
build_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
BINDER_HOST="$build_dir/tools/binder-host/binder-host"
CONFORMANCE="$build_dir/conformance/aiservice-conformance"
TRACE="$source_dir/tools/aiservice-trace/aiservice-trace"
for program in "$BINDER_HOST" "$CONFORMANCE" "$TRACE"; do
  [ -x "$program" ] || fail "$program is missing"
done
program_path() {
  case $1 in
    aiservice-client) echo "$CLIENT" ;;
    aiservice-reference-service) echo "$SERVICE" ;;
    binder-host) echo "$BINDER_HOST" ;;
    aiservice-conformance) echo "$CONFORMANCE" ;;
    aiservice-trace) echo "$TRACE" ;;
  esac
}
programs="aiservice-client aiservice-reference-service binder-host aiservice-conformance aiservice-trace"

echo "== usage errors: status 2, 'PROGRAM: message' and a hint, nothing else"
# program | arguments | the message after "PROGRAM: " | the hint's command ("" for the program's
# own help, "-" for a program without commands: --help)
cases=(
  "aiservice-client||a command is needed: info, run, bench, watch, dump, describe, call, help|"
  "aiservice-client|frobnicate|unknown command 'frobnicate'|"
  "aiservice-client|--frobnicate|unknown option '--frobnicate'|"
  "aiservice-client|help nope|unknown command 'nope'|"
  "aiservice-client|run --inputs abc|--inputs: 'abc' is not a number|run"
  "aiservice-client|run --inputs 12abc|--inputs: '12abc' is not a number|run"
  "aiservice-client|run --inputs 5000|--inputs: 5000 is out of range 1..4096|run"
  "aiservice-client|run --inputs 0|--inputs: 0 is out of range 1..4096|run"
  "aiservice-client|run --inputs 1.5|--inputs: '1.5' is not a whole number|run"
  "aiservice-client|run --inputs 99999999999|--inputs: 99999999999 is out of range 1..4096|run"
  "aiservice-client|run --seed|--seed needs a value (NUMBER)|run"
  "aiservice-client|run --seed -1|--seed: -1 is out of range 0..18446744073709551615|run"
  "aiservice-client|run --inputs 3 --inputs 4|--inputs is given 2 times; give it once|run"
  "aiservice-client|run --activation tanh|--activation: 'tanh' is not one of relu, none|run"
  "aiservice-client|bench --iterations -5|--iterations: -5 is out of range 1..100000000|bench"
  "aiservice-client|bench --duration 0|--duration: 0 is out of range (more than 0, at most 86400)|bench"
  "aiservice-client|bench --progress|--progress goes with --json (without it progress is shown on stderr)|bench"
  "aiservice-client|info extra|unexpected argument 'extra'|info"
  "aiservice-client|info c b --a|unexpected arguments 'c', 'b', '--a'|info"
  "aiservice-client|info --inputs 3|unexpected arguments '--inputs', '3'|info"
  "aiservice-client|watch --seconds 0|--seconds: 0 is out of range (more than 0, at most 86400); leave it out to watch until interrupted|watch"
  "aiservice-client|info --wait=soon|--wait: 'soon' is not a number|info"
  "aiservice-client|info --timeout 0|--timeout: 0 is out of range (more than 0, at most 604800); leave it out for no deadline|info"
  "aiservice-client|run --inputs 4096 --outputs 4096|the model or its batch does not fit in one buffer of 67108864 bytes|run"
  "aiservice-client|watch --seconds 5 --timeout 2|--timeout must be longer than --seconds (it bounds the whole watch)|watch"
  "aiservice-client|info --instance a/b|--instance: the name must be <interface>/<instance>, with exactly one slash|info"
  "aiservice-client|dump --instance .hidden|--instance: the instance part starts with a dot|dump"
  "aiservice-reference-service|--threads 0|--threads: 0 is out of range 1..64|-"
  "aiservice-reference-service|--threads x|--threads: 'x' is not a number|-"
  "aiservice-reference-service|--test-fault nope|--test-fault: 'nope' is not one of skew-output|-"
  "aiservice-reference-service|--instance a/b|--instance: the name must be <interface>/<instance>, with exactly one slash|-"
  "aiservice-reference-service|extra|unexpected argument 'extra'|-"
  "binder-host||a command is needed: list, ping, wait, dump, clean, settings, help|"
  "binder-host|frobnicate|unknown command 'frobnicate'|"
  "binder-host|ping|NAME is required|ping"
  "binder-host|ping noslash|bad service name 'noslash': the name must be <interface>/<instance>, with exactly one slash|ping"
  "binder-host|wait a/b --timeout 0|--timeout: 0 is out of range (more than 0, at most 86400)|wait"
  "binder-host|wait a/b --timeout x|--timeout: 'x' is not a number|wait"
  "binder-host|list --bogus x|unexpected arguments '--bogus', 'x'|list"
  "aiservice-conformance|--only no-such-group|--only: 'no-such-group' is not a group: identity, wire, descriptors, listeners, concurrency-and-death, robustness, profile|-"
  "aiservice-conformance|--fuzz-seconds -1|--fuzz-seconds: -1 is out of range 0..86400|-"
  "aiservice-conformance|--threads|--threads needs a value (NUMBER)|-"
  "aiservice-conformance|--replay /nonexistent/file|--replay: /nonexistent/file: No such file or directory|-"
  "aiservice-conformance|a/b c/d|unexpected argument 'c/d'|-"
  "aiservice-trace||a command is needed: merge, summary, calls, export, help|"
  "aiservice-trace|frobnicate|unknown command 'frobnicate'|"
  "aiservice-trace|--frobnicate|unknown option '--frobnicate'|"
  "aiservice-trace|help nope|unknown command 'nope'|"
  "aiservice-trace|merge x.json|the following arguments are required: -o/--output|merge"
  "aiservice-trace|summary a.json --x --y|unexpected arguments '--x', '--y'|summary"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name args message command <<<"$entry"
  case $command in
    -) hint="Run '$name --help' for usage." ;;
    "") hint="Run '$name help' for usage." ;;
    *) hint="Run '$name help $command' for usage." ;;
  esac
  rc=0
  # shellcheck disable=SC2086
  "$(program_path "$name")" $args >"$WORK/out" 2>"$WORK/err" || rc=$?
  printf '%s\n%s\n' "$name: $message" "$hint" >"$WORK/want"
  if [ "$rc" != 2 ] || ! cmp -s "$WORK/want" "$WORK/err" || [ -s "$WORK/out" ]; then
    echo "--- want on stderr"; cat "$WORK/want"; echo "--- stderr"; cat "$WORK/err"
    echo "--- stdout"; cat "$WORK/out"
    fail "$name $args: status $rc (want 2), or not the message above"
  fi
done
echo "ok: ${#cases[@]} usage errors"

echo "== help: stdout, status 0, plain type words, ranges, defaults, examples"
# program | the ways to ask for help, comma-separated | words one of them must show
helps=(
  "aiservice-client|--help,help|Commands:"
  "aiservice-client|help help,help --help|aiservice-client help info"
  "aiservice-client|run --help,help run|--inputs NUMBER|(1..4096, default 16)"
  "aiservice-client|bench --help,help bench|(1..4096, default 64)|--duration SECONDS|--activation relu|none"
  "aiservice-client|info --help,help info,watch --help,dump --help|--timeout SECONDS|Exit status: "
  "aiservice-reference-service|--help,help|--threads NUMBER|(1..64, default 4)"
  "binder-host|--help,help|Commands:|--registry DIR"
  "binder-host|help help|binder-host help list"
  "binder-host|ping --help,help ping|--timeout SECONDS|(more than 0, at most 86400, default 10)"
  "binder-host|wait --help,help wait,list --help,dump --help,clean --help|--json"
  "aiservice-conformance|--help,help|--fuzz-seconds SECONDS|(0..86400, default 5)|--only GROUP"
  "aiservice-trace|--help,help|merge|summary"
  "aiservice-trace|merge --help,help merge|-o PATH, --output PATH"
  "aiservice-trace|calls --help,help calls,summary --help,help summary,export --help,help export|--json"
)
for entry in "${helps[@]}"; do
  IFS='|' read -r name ways words <<<"$entry"
  IFS=',' read -r -a asks <<<"$ways"
  for ask in "${asks[@]}"; do
    rc=0
    # shellcheck disable=SC2086
    "$(program_path "$name")" $ask >"$WORK/out" 2>"$WORK/err" || rc=$?
    [ "$rc" = 0 ] && [ ! -s "$WORK/err" ] || { cat "$WORK/err"; fail "$name $ask: status $rc, or stderr"; }
    grep -q "^Examples:" "$WORK/out" || fail "$name $ask shows no examples"
    [ "$(grep -c '^  [a-zA-Z_=]*aiservice\|^  binder-host\|^  BINDER_HOST' "$WORK/out")" -ge 2 ] ||
      { cat "$WORK/out"; fail "$name $ask shows fewer than two examples"; }
    ! grep -Eq 'INT:|FLOAT|UINT|TEXT:|INT in \[|NUMBER in \[' "$WORK/out" ||
      { cat "$WORK/out"; fail "$name $ask shows CLI11's type notes"; }
    IFS='|' read -r -a needed <<<"$words"
  done
  for word in "${needed[@]}"; do
    # The words are looked for in the help asked for the last way (all ways give the same text).
    grep -qF -- "$word" "$WORK/out" || { cat "$WORK/out"; fail "$name ${asks[-1]} lacks '$word'"; }
  done
done
# `help COMMAND` is the same text as `COMMAND --help`.
"$CLIENT" help bench >"$WORK/a"
"$CLIENT" bench --help >"$WORK/b"
cmp -s "$WORK/a" "$WORK/b" || fail "help bench differs from bench --help"
echo "ok: help"

echo "== --version: 'PROGRAM X.Y.Z' on stdout, status 0"
for name in $programs; do
  rc=0
  "$(program_path "$name")" --version >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" = 0 ] && [ ! -s "$WORK/err" ] || fail "$name --version: status $rc, or stderr"
  grep -Eq "^$name [0-9]+\.[0-9]+\.[0-9]+( |\$)" "$WORK/out" ||
    { cat "$WORK/out"; fail "$name --version gives no version"; }
done
version=$("$CLIENT" --version | cut -d' ' -f2)
for name in $programs; do
  [ "$("$(program_path "$name")" --version | cut -d' ' -f2)" = "$version" ] ||
    fail "$name --version is not $version"
done
echo "ok: --version"

echo "== --json that needs no service: one document"
"$CONFORMANCE" --list --json >"$WORK/out" || fail "aiservice-conformance --list --json failed"
"$CONFORMANCE" --list >"$WORK/text"
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
text = open(sys.argv[2]).read().splitlines()
ids = [c["id"] for g in d["groups"] for c in g["checks"]]
assert ids and len(ids) == len(set(ids)), d
# The same groups and checks as the text list.
assert [g["name"] for g in d["groups"]] == [l.split(":")[0] for l in text if not l.startswith(" ")], d
assert ids == [l.strip().split(":")[0] for l in text if l.startswith(" ")], d
' "$WORK/out" "$WORK/text" || { cat "$WORK/out"; fail "aiservice-conformance --list --json is not the list"; }
rc=0
"$CLIENT" info --json --wait 0 >"$WORK/out" 2>/dev/null || rc=$?
python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
assert d["ok"] is False and d["exitStatus"] == 3 and "not found" in d["error"], d
' "$WORK/out" || { cat "$WORK/out"; fail "info --json without a service gave no document"; }
echo "ok: --json"

echo "== BINDER_HOST_LOG: a bad value is said once, as a warning; the defaults stay"
for name in $programs; do
  rc=0
  # A command that does something and prints no message of its own otherwise.
  case $name in
    aiservice-client) args="info --wait 0" ;;
    aiservice-reference-service) args="--threads 0" ;;
    binder-host) args="--registry $WORK/none list" ;;
    aiservice-conformance) args="--list" ;;
    aiservice-trace) args="summary $WORK/none.json" ;;
  esac
  # shellcheck disable=SC2086
  BINDER_HOST_LOG=bogus "$(program_path "$name")" $args >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$(grep -c 'BINDER_HOST_LOG=bogus' "$WORK/err")" = 1 ] ||
    { cat "$WORK/err"; fail "$name does not say once that BINDER_HOST_LOG=bogus is no level"; }
  grep -Eq "^[0-9T:.Z-]+ warn $name: BINDER_HOST_LOG=bogus is not one of error, warn, info, debug" \
    "$WORK/err" || { cat "$WORK/err"; fail "$name: the warning is not a warn line of its own"; }
done
# The defaults are kept: the client's error about the missing service is still there.
BINDER_HOST_LOG=bogus "$CLIENT" info --wait 0 2>"$WORK/err" >/dev/null
grep -q " error aiservice-client: .*not found" "$WORK/err" || { cat "$WORK/err"; fail "the default level was not kept"; }
echo "ok: BINDER_HOST_LOG"
echo "PASS"
