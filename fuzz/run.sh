#!/usr/bin/env bash
# Runs every fuzz target of a build for SECONDS each, at the same time, on a working copy of its
# seed corpus (fuzz/corpus/<target>/ and the seeds fuzz_seeds makes afresh from the golden corpus,
# so the tree is never modified), with leak detection on. Prints the executions of each target and
# fails when any target crashes, leaks, times out or reports a sanitizer error; the reproducer of a
# failure is kept in BUILD_DIR/fuzz/artifacts/.
#
#   fuzz/run.sh BUILD_DIR SECONDS
#
# BUILD_DIR is a build configured with clang and -DBINDER_HOST_BUILD_FUZZERS=ON (see README.md).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/fuzz"

targets=()
for exe in "$bin"/*_fuzzer; do
  [ -x "$exe" ] && targets+=("$(basename "$exe")")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in $bin (configure with clang and -DBINDER_HOST_BUILD_FUZZERS=ON)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts="$bin/artifacts"
mkdir -p "$artifacts"

"$bin/fuzz_seeds" "$work/fresh" "$here/../tests/data" > /dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for name in "${targets[@]}"; do
  corpus="$work/corpus/$name"
  mkdir -p "$corpus"
  if [ -d "$here/corpus/$name" ]; then cp "$here/corpus/$name"/* "$corpus"/ 2>/dev/null || true; fi
  if [ -d "$work/fresh/$name" ]; then cp "$work/fresh/$name"/* "$corpus"/; fi
  (
    rc=0
    "$bin/$name" "$corpus" -max_total_time="$seconds" -detect_leaks=1 -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      > "$work/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$work/$name.rc"
  ) &
done
wait

failed=0
printf '%-28s %12s %10s  %s\n' target executions exec/s result
for name in "${targets[@]}"; do
  log="$work/$name.log"
  rc=$(cat "$work/$name.rc")
  executions=$(awk '/^stat::number_of_executed_units:/ {print $2}' "$log")
  rate=$(awk '/^stat::average_exec_per_sec:/ {print $2}' "$log")
  result=ok
  if [ "$rc" != 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz invariant broken' "$log"; then
    result="FAILED (exit $rc)"
    failed=1
  fi
  printf '%-28s %12s %10s  %s\n' "$name" "${executions:-?}" "${rate:-?}" "$result"
done

if [ "$failed" != 0 ]; then
  for name in "${targets[@]}"; do
    rc=$(cat "$work/$name.rc")
    log="$work/$name.log"
    if [ "$rc" != 0 ] || grep -qE 'ERROR: |runtime error:|fuzz invariant broken' "$log"; then
      cp "$log" "$artifacts/$name.log"
      echo
      echo "== $name (full log: $artifacts/$name.log)"
      # The platform's one-line session reports are expected by the thousand; leave them out.
      grep -v '^binder_host: ' "$log" | grep -vE '^#[0-9]+' | tail -60
    fi
  done
  exit 1
fi
