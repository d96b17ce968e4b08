# Shell helpers shared by demo.sh and the end-to-end tests in tests/: a private registry
# directory, starting and stopping processes with bounded waits, and cleanup on every exit path.
#
# Source it, then call setup_examples BUILD_DIR. Every process started with start_service or
# track_pid is stopped when the script exits, whatever the reason; the work directory is removed.

EXAMPLES_PIDS=()
EXAMPLES_WORK=""

examples_cleanup() {
  local rc=$?
  local pid
  for pid in "${EXAMPLES_PIDS[@]}"; do
    stop_pid "$pid" 2>/dev/null || true
  done
  if [ -n "$EXAMPLES_WORK" ] && [ -d "$EXAMPLES_WORK" ]; then
    rm -rf "$EXAMPLES_WORK"
  fi
  exit "$rc"
}

# Sets SERVICE, CLIENT, WORK and BINDER_HOST_DIR (exported, a fresh 0700 directory).
setup_examples() {
  local build_dir=${1:-}
  if [ -z "$build_dir" ]; then
    echo "usage: $0 BUILD_DIR (for example build/demo or build/default)" >&2
    exit 2
  fi
  SERVICE="$build_dir/examples/aiservice-reference-service"
  CLIENT="$build_dir/examples/aiservice-client"
  local program
  for program in "$SERVICE" "$CLIENT"; do
    if [ ! -x "$program" ]; then
      echo "$0: $program is missing; build first:" >&2
      echo "  cmake --preset demo && cmake --build --preset demo" >&2
      exit 2
    fi
  done
  trap examples_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  EXAMPLES_WORK=$(mktemp -d "${TMPDIR:-/tmp}/aiservice.XXXXXX")
  WORK=$EXAMPLES_WORK
  BINDER_HOST_DIR="$WORK/registry"
  mkdir -m 700 "$BINDER_HOST_DIR"
  export BINDER_HOST_DIR
}

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$WORK/service.log" ]; then
    echo "--- service log" >&2
    cat "$WORK/service.log" >&2
  fi
  exit 1
}

track_pid() { EXAMPLES_PIDS+=("$1"); }

# Waits up to SECONDS for PID, a child of this shell, to end and sets WAIT_RC to its exit status,
# or to 124 when it is still running. (Not for use in $(...): a subshell cannot wait for it.)
wait_pid() {
  local pid=$1 seconds=$2
  local deadline=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    # An exited child that the shell has not yet reaped still answers kill -0.
    if [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "Z" ]; then break; fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      WAIT_RC=124
      return 0
    fi
    sleep 0.05
  done
  WAIT_RC=0
  wait "$pid" 2>/dev/null || WAIT_RC=$?
  # Reaped: its number may be reused by another process, which cleanup must not signal.
  local kept=() tracked
  for tracked in "${EXAMPLES_PIDS[@]}"; do
    [ "$tracked" = "$pid" ] || kept+=("$tracked")
  done
  EXAMPLES_PIDS=("${kept[@]}")
}

# SIGTERM, then SIGKILL after 5 s; sets WAIT_RC to the exit status.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  wait_pid "$pid" 5
  if [ "$WAIT_RC" = 124 ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait_pid "$pid" 5
  fi
}

# Stops PID with SIGSTOP and waits (up to 10 s) until it is stopped: kill returns before the
# signal has taken effect, and a call made in between would still be answered.
freeze_pid() {
  local pid=$1
  local deadline=$((SECONDS + 10))
  kill -STOP "$pid" || return 1
  until [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = "T" ]; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# Waits up to SECONDS for FILE to contain a line matching PATTERN (grep -E) while PID lives.
wait_for_line() {
  local file=$1 pattern=$2 seconds=$3 pid=${4:-}
  local deadline=$((SECONDS + seconds))
  until grep -Eq -- "$pattern" "$file" 2>/dev/null; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.05
  done
}

# Starts the service (extra arguments are passed on) with its log in $WORK/service.log and waits
# until it serves. Sets SERVICE_PID.
start_service() {
  "$SERVICE" "$@" >"$WORK/service.log" 2>&1 &
  SERVICE_PID=$!
  track_pid "$SERVICE_PID"
  wait_for_line "$WORK/service.log" ' serving ' 10 "$SERVICE_PID" ||
    fail "the service did not start"
}
