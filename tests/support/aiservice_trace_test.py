#!/usr/bin/env python3
"""Unit tests of tools/aiservice-trace on made-up traces: aiservice_trace_test.py TOOL.

- summary: per method and side, the count, the nearest-rank p50/p99/max of the durations, the
  bytes summed, failures by outcome (transport status, else exception), calls linked;
- merge: files of one boot keep their timestamps; files of different boots are put on the wall
  clock through their anchors;
- decoding: a payload cut short by the cap decodes what it holds and says "(truncated)"; bytes
  that are not the method's layout say "(undecodable)" instead of failing; an unknown method
  keeps its code in its name;
- export: one slice name per method and side; for speedscope (which keys a slice by its name and
  its args together) the same key for every call of a method and side, and only the events it
  reads; for Perfetto every event and argument of the merge; a merged file exports as its parts do;
- a file that is not a trace is refused with status 1;
- --json: merge's counts as one document, calls as one object per call and line, in time order;
  a file without a clock anchor warns, unless BINDER_HOST_LOG=error.
"""

import importlib.machinery
import importlib.util
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = None
SERVICE = "vendor.velra.hardware.aiservice.IAiService"


def load_tool():
    loader = importlib.machinery.SourceFileLoader("aiservice_trace", TOOL)
    found = importlib.util.spec_from_loader("aiservice_trace", loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def string(text):
    raw = text.encode()
    padded = raw + b"\0" * (4 - len(raw) % 4)
    return struct.pack("<i", len(raw)) + padded


def call(cat, pid, call_id, code, dur, ts=1000.0, status=0, exception=None, error=None,
         request=0, reply=0, descriptor=SERVICE, data=None):
    args = {"side": "client" if cat == "binder_call" else "server", "descriptor": descriptor,
            "code": code, "oneway": False, "call_id": call_id, "peer_pid": 2 if pid == 1 else 1,
            "request_bytes": request, "reply_bytes": reply, "status": status,
            "status_name": "OK" if status == 0 else "DEAD_OBJECT"}
    if exception is not None:
        args["exception"] = exception
    if error is not None:
        args["service_error"] = error
    if data is not None:
        args["request_data"] = data.hex()
    event = {"name": "x", "cat": cat, "ph": "X", "pid": pid, "tid": pid, "ts": ts, "dur": dur,
             "bind_id": call_id, "args": args}
    event["flow_out" if cat == "binder_call" else "flow_in"] = True
    return event


def anchor(pid, boot, monotonic, wall):
    return {"name": "binder_host_clock", "ph": "M", "pid": pid,
            "args": {"monotonic_us": monotonic, "wall_us": wall, "boot_id": boot}}


class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.tool = load_tool()

    def write(self, name, events):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            json.dump({"traceEvents": events}, f)
        return path

    def run_tool(self, *args):
        return subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)

    def test_summary_counts_percentiles_bytes_failures(self):
        events = [anchor(1, "b", 0, 0)]
        # getVersion (code 5): 100 client calls of 1..100 us, two of which fail.
        for i in range(1, 101):
            status = -32 if i == 7 else 0
            exception = -8 if i == 9 else 0
            events.append(call("binder_call", 1, "0x%x" % i, 5, float(i), status=status,
                               exception=exception, error=3 if i == 9 else None,
                               request=48, reply=80))
        path = self.write("client.json", events)
        result = self.run_tool("summary", "--json", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = json.loads(result.stdout)
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["method"], row["side"], row["count"]),
                         ("IAiService.getVersion", "client", 100))
        self.assertEqual((row["p50_us"], row["p99_us"], row["max_us"]), (50.0, 99.0, 100.0))
        self.assertEqual((row["request_bytes"], row["reply_bytes"]), (4800, 8000))
        self.assertEqual(row["failures"], {"DEAD_OBJECT": 1, "EX_SERVICE_SPECIFIC(3)": 1})
        self.assertEqual(row["linked"], 0)  # no server side in this file

    def test_linked_counts_calls_served_once(self):
        events = [anchor(1, "b", 0, 0), anchor(2, "b", 0, 0),
                  call("binder_call", 1, "0x1", 10, 5.0), call("binder_serve", 2, "0x1", 10, 2.0),
                  call("binder_call", 1, "0x2", 10, 5.0)]
        rows = {(r["method"], r["side"]): r for r in self.tool.summarize(events)}
        self.assertEqual(rows[("IAiService.run", "client")]["linked"], 1)
        self.assertEqual(rows[("IAiService.run", "server")]["linked"], 1)

    def test_merge_aligns_files_of_different_boots_on_the_wall_clock(self):
        same_a = self.write("a.json", [anchor(1, "boot1", 100.0, 5000.0),
                                       call("binder_call", 1, "0x1", 5, 1.0, ts=150.0)])
        same_b = self.write("b.json", [anchor(2, "boot1", 900.0, 9999.0),
                                       call("binder_serve", 2, "0x1", 5, 1.0, ts=151.0)])
        other = self.write("c.json", [anchor(2, "boot2", 900.0, 5020.0),
                                      call("binder_serve", 2, "0x1", 5, 1.0, ts=901.0)])
        for files, expected in (((same_a, same_b), {1: 150.0, 2: 151.0}),
                                ((same_a, other), {1: 5050.0, 2: 5021.0})):
            with self.subTest(files=files):
                out = os.path.join(self.dir, "merged.json")
                result = self.run_tool("merge", "-o", out, *files)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out) as f:
                    merged = json.load(f)["traceEvents"]
                times = {e["pid"]: e["ts"] for e in merged if e.get("ph") == "X"}
                self.assertEqual(times, expected)

    def test_decoding_truncated_malformed_and_unknown(self):
        header = string(SERVICE)
        # create(clientId 5, AiContext{list1: ["a"]}), cut in the middle of the context.
        context = struct.pack("<i", 1) + string("a") + struct.pack("<i", -1)
        body = struct.pack("<ii", 5, 1) + struct.pack("<i", 4 + len(context)) + context
        full = self.tool.decode_request(SERVICE, 2, header + body)
        self.assertEqual(full["clientId"], 5)
        self.assertEqual(full["context"], {"list1": ["a"], "list2": None})
        cut = self.tool.decode_request(SERVICE, 2, (header + body)[:len(header) + 12])
        self.assertEqual(cut["clientId"], 5)
        self.assertTrue(cut["(truncated)"])
        # run(handle, inputs) with an array count no parcel could hold.
        bad = self.tool.decode_request(SERVICE, 10,
                                       header + struct.pack("<qi", 1, 0x7fffffff))
        self.assertIn("(undecodable)", bad)
        # A long array is shortened with its length.
        values = struct.pack("<i", 20) + b"".join(struct.pack("<i", i) for i in range(20))
        record = struct.pack("<ii", 7, 8) + values
        framed = struct.pack("<i", 4 + len(record)) + record
        # getInputTensorsInfo's reply: no exception, one element, its marker, the record.
        reply = self.tool.decode_reply(SERVICE, 3, struct.pack("<iii", 0, 1, 1) + framed)
        self.assertEqual(reply["result"][0]["values"][-1], "... (20 in all)")
        self.assertEqual(self.tool.method_name(SERVICE, 99), "IAiService#99")
        self.assertEqual(self.tool.method_name("", 0x5F504E47), "binder.ping")

    def test_export_names_slices_by_method_and_side(self):
        run_request = string(SERVICE) + struct.pack("<qii", 7, -1, -1)
        client = [anchor(1, "b", 0, 0),
                  {"name": "thread_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "main"}},
                  {"name": "trace: 2 events lost", "ph": "i", "s": "t", "pid": 1, "tid": 1,
                   "ts": 1.0}]
        service = [anchor(2, "b", 0, 0),
                   {"name": "q", "cat": "binder_queue", "ph": "b", "id": "0x9", "pid": 2, "tid": 2,
                    "ts": 1.0},
                   {"name": "q", "cat": "binder_queue", "ph": "e", "id": "0x9", "pid": 2, "tid": 2,
                    "ts": 2.0}]
        # Calls of run with their own ids, durations and byte counts, two of getVersion.
        for i in range(1, 6):
            ident = "0x%x" % i
            client.append(call("binder_call", 1, ident, 10, 10.0 + i, ts=100.0 * i, request=40 + i,
                               data=run_request))
            service.append(call("binder_serve", 2, ident, 10, 5.0 + i, ts=100.0 * i + 1,
                                request=40 + i, data=run_request))
        for i in range(6, 8):
            client.append(call("binder_call", 1, "0x%x" % i, 5, 3.0, ts=100.0 * i,
                               status=-32 if i == 7 else 0))
        parts = [self.write("client.json", client), self.write("service.json", service)]
        merged = os.path.join(self.dir, "merged.json")
        self.assertEqual(self.run_tool("merge", "-o", merged, *parts).returncode, 0)
        with open(merged) as f:
            merged_events = json.load(f)["traceEvents"]
        expected_names = {"IAiService.run (client)", "IAiService.run (server)",
                          "IAiService.getVersion (client)"}

        def speedscope_key(event):  # how speedscope tells frames apart
            args = event.get("args")
            return event["name"] + (" " + json.dumps(args, sort_keys=True) if args else "")

        for viewer in ("speedscope", "perfetto"):
            outputs = []
            for source in (parts, [merged]):
                out = os.path.join(self.dir, "%s-%d.json" % (viewer, len(source)))
                result = self.run_tool("export", "--json", "--for", viewer, "-o", out, *source)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout),
                                 {"files": len(source), "calls": 12, "viewer": viewer,
                                  "output": out})
                with open(out) as f:
                    outputs.append(json.load(f)["traceEvents"])
            with self.subTest(viewer=viewer):
                self.assertEqual(outputs[0], outputs[1])  # per-process files or their merge
                events = outputs[0]
                slices = [e for e in events if e.get("ph") == "X"]
                self.assertEqual({e["name"] for e in slices}, expected_names)
                self.assertEqual(len(slices), 12)
                if viewer == "speedscope":
                    self.assertEqual({speedscope_key(e) for e in slices}, expected_names)
                    self.assertEqual({e["ph"] for e in events}, {"X", "M"})
                    self.assertIn({"name": "thread_name", "ph": "M", "pid": 1, "tid": 1,
                                   "args": {"name": "main"}}, events)
                else:
                    # Everything the merge holds, the calls renamed only.
                    renamed = [dict(e, name="%s (%s)" % (e["name"], e["args"]["side"]))
                               if e.get("ph") == "X" else e for e in merged_events]
                    self.assertEqual(events, renamed)
                    run = next(e for e in slices if e["name"] == "IAiService.run (server)")
                    self.assertEqual(run["args"]["request"]["handle"], 7)
        # The merge itself is what speedscope cannot sum: a key per call.
        merged_slices = [e for e in merged_events if e.get("ph") == "X"]
        self.assertEqual(len({speedscope_key(e) for e in merged_slices}), 12)

    def test_refuses_a_file_that_is_not_a_trace(self):
        path = os.path.join(self.dir, "garbage.json")
        with open(path, "w") as f:
            f.write("{not json")
        result = self.run_tool("summary", path)
        self.assertEqual(result.returncode, 1)
        self.assertIn("not JSON", result.stderr)

    def test_json_output_of_merge_and_calls(self):
        client = self.write("client.json", [
            anchor(1, "b", 0, 0), call("binder_call", 1, "0x2", 10, 9.0, ts=300.0),
            call("binder_call", 1, "0x1", 5, 4.0, ts=100.0, status=-32)])
        server = self.write("server.json", [
            anchor(2, "b", 0, 0), call("binder_serve", 2, "0x1", 5, 2.0, ts=101.0)])
        out = os.path.join(self.dir, "merged.json")
        result = self.run_tool("merge", "--json", "--summary", "-o", out, client, server)
        self.assertEqual(result.returncode, 0, result.stderr)
        merged = json.loads(result.stdout)
        self.assertEqual((merged["files"], merged["calls"], merged["clientCalls"],
                          merged["serverCalls"], merged["output"]), (2, 3, 2, 1, out))
        self.assertEqual(len(merged["summary"]), 3)
        result = self.run_tool("calls", "--json", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([(c["ts"], c["side"], c["method"], c["outcome"]) for c in calls],
                         [(100.0, "client", "IAiService.getVersion", "DEAD_OBJECT"),
                          (101.0, "server", "IAiService.getVersion", "OK"),
                          (300.0, "client", "IAiService.run", "OK")])

    def test_the_clock_anchor_warning_obeys_binder_host_log(self):
        a = self.write("a.json", [anchor(1, "boot1", 0, 0)])
        b = self.write("b.json", [call("binder_call", 2, "0x1", 5, 1.0)])
        for level, warned in (("", True), ("warn", True), ("error", False)):
            with self.subTest(level=level):
                env = dict(os.environ, BINDER_HOST_LOG=level)
                result = subprocess.run([sys.executable, TOOL, "summary", a, b],
                                        capture_output=True, text=True, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual("warn aiservice-trace: %s has no clock anchor" % b
                                 in result.stderr, warned, result.stderr)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
