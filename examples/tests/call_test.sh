#!/usr/bin/env bash
# call_test.sh BUILD_DIR: `aiservice-client call METHOD JSON` against the reference service in its
# own process: every method of IAiService once (its reply document, exit status and what reached
# the service), a transport failure, and bad arguments (status 2, the message naming the field,
# nothing sent). Also `describe --json` lists every method and record.
set -u -o pipefail
# shellcheck source=examples/script_lib.sh
source "$(dirname "$0")/../script_lib.sh"
setup_examples "${1:-}"

start_service --verbose
printf 'abc' >"$WORK/blob"

# Checks the JSON document in FILE with a Python expression on it, `d`.
check_document() {
  local file=$1 expression=$2
  python3 - "$file" "$expression" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    d = json.load(f)
if not eval(sys.argv[2]):
    sys.exit("does not hold: " + sys.argv[2])
EOF
}

hash=c83d3e14690c87bcd8924f6f34af62f97c2f1032
buffer='{"nativeHandle": {"fds": [{"size": 4096}], "ints": [4096]}, "value1": 424242, "value2": 1}'
tensor='{"value1": 0, "tensorInfo": {"value1": 1, "value2": 16, "values": [4]}, "buffer": '$buffer'}'
model='{"value1": 4, "value2": 2, "value3": 1, "config": {"text": "activation=none"}, "buffer": {"nativeHandle": {"fds": [{"size": 40}], "ints": [40]}, "value1": 0, "value2": 4}}'
unknown_handle='d["status"]["errorName"] == "UNKNOWN_HANDLE" and d["status"]["serviceSpecificError"] == 1'

# Each call is a process of its own, and the reference service gives handles and buffers only to
# the process that made them: calls on a handle are refused, with the handle named, which shows
# the argument arrived. The service's log shows the rest of what arrived.
# method | exit status | arguments | a Python expression on the reply document d
while IFS='|' read -r method want arguments expression; do
  [ -n "$method" ] || continue
  rc=0
  # No arguments at all: the default, {}.
  "$CLIENT" call "$method" ${arguments:+"$arguments"} >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" = "$want" ] || { cat "$WORK/out" "$WORK/err"; fail "call $method: status $rc, not $want"; }
  check_document "$WORK/out" "d['command'] == 'call' and d['method'] == '$method' and d['exitStatus'] == $want and d['status']['ok'] == ($want == 0) and ($expression)" ||
    { cat "$WORK/out"; fail "call $method: wrong reply"; }
done <<EOF
getVersion|0|{}|d["return"].startswith("aiservice-reference-service ") and d["status"]["exception"] == "EX_NONE"
getInterfaceVersion|0||d["return"] == 1
getInterfaceHash|0|{}|d["return"] == "$hash"
allocateBuffer|0|{"clientId": 1, "allocateInfo": {"value1": 4096, "value2": 1}}|d["return"]["nativeHandle"] == {"fds": [{"size": 4096}], "ints": [4096]} and d["return"]["value1"] > 0 and d["return"]["value2"] == 1
create|0|{"clientId": 1, "context": {"list1": ["name"], "list2": ["call-test"]}}|isinstance(d["return"], int) and d["return"] > 0
getInputTensorsInfo|1|{"handle": 424242}|$unknown_handle and d["status"]["message"] == "getInputTensorsInfo: no handle 424242" and "return" not in d
getOutputTensorsInfo|1|{"handle": 424242}|$unknown_handle and d["status"]["message"] == "getOutputTensorsInfo: no handle 424242"
loadModel|1|{"handle": 424242, "model": $model}|$unknown_handle and d["status"]["message"] == "loadModel: no handle 424242"
registerListener|0|{"clientId": 4242, "listener": {"messages": 1}}|d["messages"] == ["listening to client 4242"] and "return" not in d
release|1|{"handle": 424242}|$unknown_handle and d["status"]["message"] == "release: no handle 424242"
releaseBuffer|1|{"clientId": 5, "buffer": $buffer}|d["status"]["errorName"] == "UNKNOWN_BUFFER" and d["status"]["message"] == "releaseBuffer: client 5 has no buffer 424242"
run|1|{"handle": 424242, "inputs": [$tensor], "outputs": [$tensor]}|$unknown_handle and d["status"]["message"] == "run: no handle 424242"
unloadModel|1|{"handle": 424242}|$unknown_handle and d["status"]["message"] == "unloadModel: no handle 424242"
unregisterListener|1|{"clientId": 4243}|d["status"]["errorName"] == "NO_LISTENER" and d["status"]["message"] == "unregisterListener: client 4243 has no listener"
registerListener|1|{"clientId": 4244, "listener": null}|d["status"]["errorName"] == "BAD_ARGUMENT"
EOF

# The request as the client built it from JSON (the service refuses the handle before it looks
# at the model): --verbose shows it in the records' own text.
"$CLIENT" call loadModel "{\"handle\": 424242, \"model\": $model}" --verbose >"$WORK/out" 2>"$WORK/err"
grep -Eq 'debug aiservice-client: loadModel\(424242, AiModel\{value1: 4, value2: 2, value3: 1, config: AiConfig\{text: "activation=none"\}, buffer: AiBuffer\{nativeHandle: NativeHandle\{fds: \[[0-9]+\], ints: \[40\]\}, value1: 0, value2: 4\}\}\) failed: ' "$WORK/err" ||
  { cat "$WORK/err"; fail "call --verbose did not show the request"; }

# A request past the platform's 1 MiB limit is not sent: a transport failure, status 4, and the
# arguments read from stdin (an argument cannot hold 1 MiB).
python3 -c 'import json; print(json.dumps({"clientId": 1, "context": {"list1": ["x" * 1100000], "list2": []}}))' >"$WORK/large.json"
rc=0
"$CLIENT" call create - <"$WORK/large.json" >"$WORK/out" 2>"$WORK/err" || rc=$?
[ "$rc" = 4 ] || { cat "$WORK/out" "$WORK/err"; fail "an oversized call: status $rc, not 4"; }
check_document "$WORK/out" 'd["status"]["exception"] == "EX_TRANSACTION_FAILED" and d["status"]["transportStatusName"] == "STATUS_FAILED_TRANSACTION" and d["exitStatus"] == 4' ||
  { cat "$WORK/out"; fail "an oversized call: wrong reply"; }

# Descriptors from files: a file that exists is passed (the service then refuses the buffer id),
# one that does not is named.
"$CLIENT" call releaseBuffer "{\"clientId\": 5, \"buffer\": {\"nativeHandle\": {\"fds\": [{\"file\": \"$WORK/blob\"}], \"ints\": [3]}, \"value1\": 7, \"value2\": 1}}" >"$WORK/out" 2>"$WORK/err"
check_document "$WORK/out" 'd["status"]["message"] == "releaseBuffer: client 5 has no buffer 7"' ||
  { cat "$WORK/out" "$WORK/err"; fail "a descriptor from a file"; }

# Bad arguments: status 2, one message naming the argument or field, nothing on stdout, no call.
calls_before=$(grep -c '' "$WORK/service.log")
# method | arguments | what the message must say after "call: "
while IFS='|' read -r method arguments message; do
  [ -n "$method" ] || continue
  rc=0
  "$CLIENT" call "$method" "$arguments" >"$WORK/out" 2>"$WORK/err" || rc=$?
  [ "$rc" = 2 ] || { cat "$WORK/out" "$WORK/err"; fail "call $method $arguments: status $rc, not 2"; }
  [ -s "$WORK/out" ] && { cat "$WORK/out"; fail "call $method $arguments: output on stdout"; }
  grep -qF -- "call: $message" "$WORK/err" || { cat "$WORK/err"; fail "call $method $arguments: the message does not say: $message"; }
done <<EOF
frobnicate|{}|unknown method 'frobnicate'; IAiService has allocateBuffer, create,
create|{"clientId": 1,}|create: the arguments are not JSON: at byte 15: expected a member name in double quotes
create|{"clientId": 1, "context": {"list1": [], "list2": []}, "clientId": 2}|create: the arguments are not JSON: at byte 55: member "clientId" appears twice
getVersion|[1]|getVersion: the arguments: expected an object, not an array (getVersion takes no arguments)
create|{"clientId": 1}|create: context: missing (AiContext)
create|{"clientId": 1, "context": {"list1": []}}|create: context.list2: missing (String[])
create|{"clientId": 1, "context": {"list1": [], "list2": []}, "handle": 3}|create: handle: unknown argument (create takes clientId, context)
allocateBuffer|{"clientId": 1, "allocateInfo": {"value1": 1, "value2": 0, "value3": 0}}|allocateBuffer: allocateInfo.value3: unknown field (AiAllocateInfo has value1, value2)
allocateBuffer|{"clientId": "1", "allocateInfo": {"value1": 1, "value2": 0}}|allocateBuffer: clientId: expected a number, not a string
allocateBuffer|{"clientId": 2147483648, "allocateInfo": {"value1": 1, "value2": 0}}|allocateBuffer: clientId: 2147483648 is out of range -2147483648 to 2147483647
release|{"handle": 1.5}|release: handle: expected a whole number from -9223372036854775808 to 9223372036854775807, not 1.5
create|{"clientId": 1, "context": {"list1": [7], "list2": []}}|create: context.list1[0]: expected a string, not a number
loadModel|{"handle": 1, "model": {"value1": 4, "value2": 2, "value3": 1, "config": {"text": "x"}, "buffer": {"nativeHandle": {"fds": [{"size": "big"}], "ints": []}, "value1": 0, "value2": 4}}}|loadModel: model.buffer.nativeHandle.fds[0].size: expected a number, not a string
loadModel|{"handle": 1, "model": {"value1": 4, "value2": 2, "value3": 1, "config": {"text": "x"}, "buffer": {"nativeHandle": {"fds": [{}], "ints": []}, "value1": 0, "value2": 4}}}|loadModel: model.buffer.nativeHandle.fds[0]: give either "file" or "size"
loadModel|{"handle": 1, "model": {"value1": 4, "value2": 2, "value3": 1, "config": {"text": "x"}, "buffer": {"nativeHandle": {"fds": [{"file": "$WORK/none"}], "ints": []}, "value1": 0, "value2": 4}}}|loadModel: model.buffer.nativeHandle.fds[0].file: cannot open '$WORK/none': No such file or directory
run|{"handle": 1, "inputs": {}, "outputs": []}|run: inputs: expected an array (AiTensor[]), not an object
run|{"handle": 1, "inputs": [], "outputs": [{"value1": 0, "tensorInfo": {"value1": 1, "value2": 16, "values": [4]}}]}|run: outputs[0].buffer: missing (AiBuffer)
registerListener|{"clientId": 1, "listener": 5}|registerListener: listener: expected null or an object
registerListener|{"clientId": 1, "listener": {"count": 1}}|registerListener: listener.count: unknown field
EOF
# The service (--verbose) logs every refusal and everything it makes: none of these reached it.
[ "$(grep -c '' "$WORK/service.log")" = "$calls_before" ] ||
  { tail -n 5 "$WORK/service.log"; fail "a call with bad arguments reached the service"; }

# describe: every method with its code, every record with its fields.
"$CLIENT" describe --json >"$WORK/out" || fail "describe --json failed"
check_document "$WORK/out" '[m["name"] for m in d["interfaces"][0]["methods"]] == ["allocateBuffer", "create", "getInputTensorsInfo", "getOutputTensorsInfo", "getVersion", "loadModel", "registerListener", "release", "releaseBuffer", "run", "unloadModel", "unregisterListener", "getInterfaceVersion", "getInterfaceHash"] and [m["code"] for m in d["interfaces"][0]["methods"]] == list(range(1, 13)) + [16777215, 16777214] and d["interfaces"][1]["methods"][0] == {"name": "onMessage", "code": 1, "oneway": True, "arguments": [{"name": "message", "type": "String", "direction": "in"}], "returnType": "void"} and {r["name"]: [f["name"] for f in r["fields"]] for r in d["records"]}["AiModel"] == ["value1", "value2", "value3", "config", "buffer"] and len(d["records"]) == 8' ||
  { cat "$WORK/out"; fail "describe --json"; }
"$CLIENT" describe >"$WORK/out" || fail "describe failed"
grep -q '^        10  int run(in long handle, in AiTensor\[\] inputs, in AiTensor\[\] outputs)$' "$WORK/out" ||
  { cat "$WORK/out"; fail "describe: no line for run"; }
echo "client call and describe checked"
