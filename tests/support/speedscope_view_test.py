#!/usr/bin/env python3
"""Checks that speedscope, in headless Chromium, sums the calls of an exported trace per method.

  speedscope_view_test.py --probe              exit 77 (and say why) when a prerequisite is missing
  speedscope_view_test.py TOOL OUT_DIR TRACE...

Exports TRACE... with `TOOL export --for speedscope` and merges them with `TOOL merge`, loads both
files into speedscope's own page in Chromium (speedscope_view.mjs, through playwright-core) and
reads its Sandwich table, one table per thread as speedscope splits a trace:
  - the export: in every thread, each method and side is one row, named "METHOD (client)" or
    "METHOD (server)" with no arguments in it, the rows are the thread's methods, each row's total
    is the sum of the durations of that thread's calls of it (to the table's two decimals), and
    some row sums more than one call;
  - the merge, as a control that the check sees the fault: some method of some thread is spread
    over several rows (its calls' args differ).

Prerequisites (none is installed here; tools/aiservice-trace/viewer-test-setup.sh installs them):
node on PATH, chromium or chromium-browser on PATH (or $AISERVICE_CHROMIUM), and speedscope and
playwright-core under $AISERVICE_VIEWER_TEST_DIR/node_modules (default
${XDG_CACHE_HOME:-~/.cache}/aiservice-trace-viewer). Missing any, it exits 77 with the reason.
"""

import json
import os
import re
import shutil
import subprocess
import sys
from collections import defaultdict

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))


def viewer_dir():
    configured = os.environ.get("AISERVICE_VIEWER_TEST_DIR")
    if configured:
        return configured
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(cache, "aiservice-trace-viewer")


def prerequisites():
    """(node, chromium, node_modules), or the reason one of them is missing."""
    node = shutil.which("node")
    if node is None:
        return None, "node is not on PATH"
    chromium = os.environ.get("AISERVICE_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    if chromium is None:
        return None, "chromium is not on PATH (nor AISERVICE_CHROMIUM set)"
    modules = os.path.join(viewer_dir(), "node_modules")
    for package, entry in (("speedscope", ("dist", "release", "index.html")),
                           ("playwright-core", ("index.mjs",))):
        if not os.path.isfile(os.path.join(modules, package, *entry)):
            return None, "%s is not installed in %s" % (package, modules)
    return (node, chromium, modules), None


def skip_unless_ready():
    found, reason = prerequisites()
    if found is None:
        print("SKIP: %s; tools/aiservice-trace/viewer-test-setup.sh installs what the speedscope "
              "test needs" % reason)
        sys.exit(SKIP)
    return found


# speedscope's time format: "M:SS" from a minute, else two decimals of s, ms, us or ns.
UNITS = {"s": 1e6, "ms": 1e3, "\u00b5s": 1.0, "ns": 1e-3}


def micros(text):
    found = re.match(r"(\d+):(\d\d)\b", text)
    if found:
        return (int(found.group(1)) * 60 + int(found.group(2))) * 1e6, 1e6
    found = re.match(r"([\d.]+)(s|ms|\u00b5s|ns)\b", text)
    if not found:
        raise ValueError("not a speedscope time: %r" % text)
    return float(found.group(1)) * UNITS[found.group(2)], 0.005 * UNITS[found.group(2)]


def thread_of(title):
    pid, tid = re.search(r"pid (\d+)", title), re.search(r"tid (\d+)", title)
    if not pid or not tid:
        raise ValueError("no pid and tid in the profile name %r" % title)
    return int(pid.group(1)), int(tid.group(1))


def main(argv):
    if argv[1:] == ["--probe"]:
        skip_unless_ready()
        return 0
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    node, chromium, modules = skip_unless_ready()
    tool, out_dir, traces = argv[1], argv[2], argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    exported = os.path.join(out_dir, "speedscope.json")
    merged = os.path.join(out_dir, "merged.json")
    for command in (["export", "--for", "speedscope", "-o", exported], ["merge", "-o", merged]):
        result = subprocess.run([sys.executable, tool] + command + traces, capture_output=True,
                                text=True)
        if result.returncode != 0:
            print("FAIL: aiservice-trace %s: %s" % (command[0], result.stderr))
            return 1
    with open(os.path.join(modules, "speedscope", "package.json"), encoding="utf-8") as f:
        version = json.load(f).get("version")
    print("speedscope %s in %s" % (version, chromium))

    view = subprocess.run([node, os.path.join(HERE, "speedscope_view.mjs"), chromium, modules,
                           exported, merged], capture_output=True, text=True, timeout=240)
    if view.returncode != 0:
        print("FAIL: speedscope did not show the traces:\n" + view.stderr)
        return 1
    shown = {}
    for line in view.stdout.splitlines():
        document = json.loads(line)
        shown[document["trace"]] = document["profiles"]

    problems = []
    # What the export holds: per thread, per slice name, the calls and their durations.
    with open(exported, encoding="utf-8") as f:
        events = json.load(f)["traceEvents"]
    expected = defaultdict(lambda: defaultdict(list))
    for event in events:
        if event.get("ph") == "X":
            expected[(event["pid"], event["tid"])][event["name"]].append(float(event["dur"]))

    profiles = shown.get(exported, [])
    if {thread_of(p["title"]) for p in profiles} != set(expected):
        problems.append("speedscope shows the threads %s, the export holds %s" % (
            sorted(thread_of(p["title"]) for p in profiles), sorted(expected)))
    summed = 0
    for profile in profiles:
        thread = thread_of(profile["title"])
        names = [row[2] for row in profile["rows"]]
        if len(names) != len(set(names)) or set(names) != set(expected.get(thread, {})):
            listed = [name if len(name) <= 80 else name[:77] + "..." for name in names[:6]]
            problems.append("%s: %d rows %s%s, expected one per method and side: %s" % (
                profile["title"], len(names), listed, " ..." if len(names) > 6 else "",
                sorted(expected.get(thread, {}))))
            continue
        for total_text, _, name in profile["rows"]:
            total, precision = micros(total_text)
            durations = expected[thread][name]
            if abs(total - sum(durations)) > precision + 1e-6 * sum(durations):
                problems.append("%s: %s totals %s, its %d calls last %.3f us" % (
                    profile["title"], name, total_text, len(durations), sum(durations)))
            if len(durations) > 1:
                summed += 1
        print("%s: %d rows, %d calls" % (profile["title"], len(names),
                                         sum(len(d) for d in expected[thread].values())))
    if summed == 0:
        problems.append("no row of the export sums more than one call: nothing was checked")

    # The control: the merge's per-call args split a method of some thread over several rows.
    spread = {}
    for profile in shown.get(merged, []):
        methods = defaultdict(int)
        for row in profile["rows"]:
            methods[row[2].split(" ", 1)[0]] += 1
        for method, rows in methods.items():
            if rows > 1:
                spread["%s in %s" % (method, profile["title"])] = rows
    if not spread:
        problems.append("the merged trace shows every method on one row: the control failed")
    else:
        worst = max(spread, key=spread.get)
        print("control: the merged trace shows %s on %d rows (at least: the table renders the "
              "rows in view)" % (worst, spread[worst]))

    for problem in problems:
        print("FAIL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
