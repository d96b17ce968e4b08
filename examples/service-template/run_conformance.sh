#!/usr/bin/env bash
# run_conformance.sh SERVICE CONFORMANCE PROFILE [KIT OPTIONS...]: starts SERVICE on a private
# registry directory, runs the conformance kit against it with PROFILE, and stops the service.
# Exits with the kit's status (0: every check passed), or 1 when the service did not start or did
# not stop in order.
set -euo pipefail
service=$1 kit=$2 profile=$3
shift 3
BINDER_HOST_DIR=$(mktemp -d "${TMPDIR:-/tmp}/my-ai-service.XXXXXX")
export BINDER_HOST_DIR
chmod 700 "$BINDER_HOST_DIR"
name=vendor.velra.hardware.aiservice.IAiService/conformance
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  rm -rf "$BINDER_HOST_DIR"
}
trap cleanup EXIT
"$service" --instance conformance &
service_pid=$!
rc=0
"$kit" "$name" --profile "$profile" "$@" || rc=$?
kill -TERM "$service_pid"
# A service that does not stop within 10 s is killed (and the run fails).
for _ in $(seq 1 200); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.05
done
kill -KILL "$service_pid" 2>/dev/null || true
stopped=0
wait "$service_pid" || stopped=$?
service_pid=""
if [ "$stopped" != 0 ]; then
  echo "run_conformance.sh: the service exited with status $stopped after SIGTERM" >&2
  [ "$rc" != 0 ] || rc=1
fi
exit "$rc"
