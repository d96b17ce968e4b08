#!/usr/bin/env bash
# client_verbose_test.sh BUILD_DIR: `aiservice-client run --verbose` prints every record it sends
# and receives as text (the records' toString) in debug log lines on stderr, never on stdout;
# without --verbose there are none.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

start_service
"$CLIENT" run --verbose --inputs 4 --outputs 2 --batch 2 >"$WORK/out" 2>"$WORK/err" ||
  { cat "$WORK/out" "$WORK/err"; fail "run --verbose failed"; }
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z debug aiservice-client: '
for line in \
    'create\(1, AiContext\{list1: \["name", "notify"\], list2: \["aiservice-client run", "all"\]\}\) -> [0-9]+$' \
    'loadModel\([0-9]+, AiModel\{value1: 4, value2: 2, value3: 1, config: AiConfig\{text: "activation=relu;name=generated-seed-1"\}, buffer: AiBuffer\{nativeHandle: NativeHandle\{fds: \[[0-9]+\], ints: \[40\]\}' \
    'getInputTensorsInfo\([0-9]+\) -> \[AiTensorInfo\{value1: 1, value2: 16, values: \[4\]\}\]$' \
    'run\([0-9]+, \[AiTensor\{value1: 0, .*AiTensor\{value1: 16, .*\) -> 0$'; do
  grep -Eq "$stamp$line" "$WORK/err" || { cat "$WORK/err"; fail "no verbose line matching $line"; }
done
grep -q 'debug' "$WORK/out" && { cat "$WORK/out"; fail "verbose lines on stdout"; }
grep -q '^verified: ' "$WORK/out" || fail "run --verbose did not verify its outputs"

"$CLIENT" run --inputs 4 --outputs 2 >"$WORK/out" 2>"$WORK/err" || fail "run failed"
grep -q 'debug' "$WORK/err" && { cat "$WORK/err"; fail "debug lines without --verbose"; }
echo "client --verbose checked"
