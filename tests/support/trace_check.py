#!/usr/bin/env python3
"""Checks the transaction traces of a real run: trace_check.py TOOL OUT_DIR EXPECT.json TRACE...

Merges the traces with the aiservice-trace tool (TOOL merge), reads the merged file with a JSON
parser and checks, on that file:
  - every call appears once on each side: each client event has exactly one server event with the
    same call id, and each server event one client event (when the calling process is traced);
  - the two are linked: the same bind_id, flow_out on the client's, flow_in on the server's, each
    side's peer_pid the other's pid;
  - both sides carry the same method name and the same status;
  - one-way calls have their "queued" span on the server side;
  - the summary (TOOL summary --json) counts per method and side what the merged file holds;
and then what EXPECT.json asks for (each key optional):
  "counts":  [{"method", "side", "count", "failures": {outcome: n}}]   exact summary rows
  "decoded": [{"method", "side", "path": [...], "equals": value}]      a decoded field of at least
                                                                       one call of the method
  "nested":  [{"outer", "inner"}]     every server span of `inner` lies inside a client span of
                                      `outer` on the same thread
  "oneway":  [method]                 calls of these methods are one-way on both sides
Prints every problem; exit status 0 when there is none, 1 otherwise.
"""

import json
import os
import subprocess
import sys


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    tool, out_dir, expect_path, traces = argv[1], argv[2], argv[3], argv[4:]
    merged_path = os.path.join(out_dir, "merged.json")
    merge = subprocess.run([sys.executable, tool, "merge", "-o", merged_path] + traces,
                           capture_output=True, text=True)
    if merge.returncode != 0:
        print("merge failed (%d): %s" % (merge.returncode, merge.stderr))
        return 1
    with open(merged_path, encoding="utf-8") as f:
        document = json.load(f)
    with open(expect_path, encoding="utf-8") as f:
        expect = json.load(f)
    events = document["traceEvents"]
    problems = []

    calls = [e for e in events if e.get("ph") == "X" and
             e.get("cat") in ("binder_call", "binder_serve")]
    traced_pids = {e["pid"] for e in events if e.get("ph") == "M" and
                   e.get("name") == "binder_host_clock"}
    clients, servers = {}, {}
    for event in calls:
        table = clients if event["cat"] == "binder_call" else servers
        table.setdefault(event["args"]["call_id"], []).append(event)
    if not calls:
        problems.append("no calls in the merged trace")

    for call_id, sent in clients.items():
        where = "call %s (%s)" % (call_id, sent[0]["name"])
        if len(sent) != 1:
            problems.append("%s: %d client events" % (where, len(sent)))
            continue
        client = sent[0]
        if client["args"]["peer_pid"] not in traced_pids:
            continue  # the serving process wrote no trace
        served = servers.get(call_id, [])
        if len(served) != 1:
            problems.append("%s: %d server events" % (where, len(served)))
            continue
        server = served[0]
        if client.get("bind_id") != call_id or server.get("bind_id") != call_id:
            problems.append("%s: bind_id %s / %s" % (where, client.get("bind_id"),
                                                    server.get("bind_id")))
        if client.get("flow_out") is not True or server.get("flow_in") is not True:
            problems.append("%s: flow_out / flow_in missing" % where)
        if client["args"]["peer_pid"] != server["pid"] or server["args"]["peer_pid"] != \
                client["pid"]:
            problems.append("%s: pids do not match" % where)
        if client["name"] != server["name"]:
            problems.append("%s: named %s by the server" % (where, server["name"]))
        oneway = client["args"]["oneway"]
        if oneway != server["args"]["oneway"]:
            problems.append("%s: one-way on one side only" % where)
        if not oneway and client["args"]["status"] != server["args"]["status"]:
            problems.append("%s: status %s / %s" % (where, client["args"]["status"],
                                                   server["args"]["status"]))
        if not oneway and client["args"].get("exception") != server["args"].get("exception"):
            problems.append("%s: exception %s / %s" % (where, client["args"].get("exception"),
                                                      server["args"].get("exception")))
    for call_id, served in servers.items():
        if len(served) != 1:
            problems.append("call %s: %d server events" % (call_id, len(served)))
        elif served[0]["args"]["peer_pid"] in traced_pids and call_id not in clients:
            problems.append("call %s (%s): served, never sent" % (call_id, served[0]["name"]))

    queued = {}
    for event in events:
        if event.get("cat") == "binder_queue":
            queued.setdefault(event.get("id"), []).append(event.get("ph"))
    for call_id, served in servers.items():
        if served[0]["args"]["oneway"] and sorted(queued.get(call_id, [])) != ["b", "e"]:
            problems.append("one-way call %s: no queued span" % call_id)

    summary = subprocess.run([sys.executable, tool, "summary", "--json", merged_path],
                             capture_output=True, text=True)
    if summary.returncode != 0:
        print("summary failed (%d): %s" % (summary.returncode, summary.stderr))
        return 1
    rows = {(r["method"], r["side"]): r for r in json.loads(summary.stdout)}
    counted = {}
    for event in calls:
        key = (event["name"], "client" if event["cat"] == "binder_call" else "server")
        counted[key] = counted.get(key, 0) + 1
    for key, count in counted.items():
        if rows.get(key, {}).get("count") != count:
            problems.append("summary of %s %s: %s calls, the trace holds %d" % (
                key[0], key[1], rows.get(key, {}).get("count"), count))

    for want in expect.get("counts", []):
        row = rows.get((want["method"], want["side"]))
        if row is None:
            problems.append("%s %s: not in the summary" % (want["method"], want["side"]))
            continue
        if row["count"] != want["count"]:
            problems.append("%s %s: %d calls, %d made" % (want["method"], want["side"],
                                                         row["count"], want["count"]))
        if row["failures"] != want.get("failures", {}):
            problems.append("%s %s: failures %s, expected %s" % (
                want["method"], want["side"], row["failures"], want.get("failures", {})))
        if want["side"] == "client" and row["linked"] != row["count"]:
            problems.append("%s: %d of %d calls linked" % (want["method"], row["linked"],
                                                           row["count"]))

    for want in expect.get("decoded", []):
        side = "binder_call" if want["side"] == "client" else "binder_serve"
        values = []
        for event in calls:
            if event["name"] != want["method"] or event["cat"] != side:
                continue
            value = event["args"]
            for step in want["path"]:
                value = value.get(step) if isinstance(value, dict) else None
            values.append(value)
        if want["equals"] not in values:
            problems.append("%s %s %s: %s, expected %r" % (
                want["method"], want["side"], ".".join(want["path"]), values[:4],
                want["equals"]))

    for want in expect.get("nested", []):
        outers = [e for e in calls if e["name"] == want["outer"] and e["cat"] == "binder_call"]
        inners = [e for e in calls if e["name"] == want["inner"] and e["cat"] == "binder_serve"]
        if not inners:
            problems.append("nested %s: none served" % want["inner"])
        for inner in inners:
            if not any(o["pid"] == inner["pid"] and o["tid"] == inner["tid"] and
                       o["ts"] <= inner["ts"] and
                       inner["ts"] + inner["dur"] <= o["ts"] + o["dur"] + 0.001
                       for o in outers):
                problems.append("%s at %s is not inside a %s on its thread" % (
                    want["inner"], inner["ts"], want["outer"]))

    for method in expect.get("oneway", []):
        mine = [e for e in calls if e["name"] == method]
        if not mine or not all(e["args"]["oneway"] for e in mine):
            problems.append("%s: not one-way on every side (%d events)" % (method, len(mine)))

    for problem in problems:
        print(problem)
    print("%d calls checked, %d problems" % (len(calls), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
