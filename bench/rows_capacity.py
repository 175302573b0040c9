"""The real-time capacity rows (bench/capacity.py, its own worker processes):
each line as it is measured, then the table and the serving pictures."""
import collections
import json
import os
import subprocess
import sys
import threading

from host import ROOT
from table import MISSED, REPORT, fmt_against, fmt_time, verdict


HERE = os.path.dirname(os.path.abspath(__file__))


def bench_capacity(quick, out_png):
    """The real-time capacity rows (bench/capacity.py, its own worker
    processes): each line printed as soon as it is measured, then the table
    and the picture."""
    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        print("capacity rows: left out (they need the real engine)")
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    script = os.path.join(HERE, "capacity.py")
    print("Real-time capacity: live streams of 600 ms chunks on one shared streaming model")
    print("(each line as it is measured; the machine's other load is shown as 'machine busy')")
    sys.stdout.flush()
    records = []
    # The records are kept beside the picture, so that bench/picture.py can
    # draw it again without the run.
    saved = os.path.splitext(out_png)[0] + ".jsonl"
    os.makedirs(os.path.dirname(saved), exist_ok=True)
    command = [sys.executable, script] + (["--quick"] if quick else [])
    with open(saved, "w") as keep, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, text=True,
                                                    env=env) as proc:
        # The engine's own chatter goes to stderr; it is kept for a failure.
        tail = collections.deque(maxlen=200)
        drain = threading.Thread(target=lambda: tail.extend(proc.stderr), daemon=True)
        drain.start()
        for line in proc.stdout:
            if line.startswith("{"):
                r = json.loads(line)
                records.append(r)
                keep.write(line)
                keep.flush()
                text = capacity_line(r)
                if text:
                    print(text, flush=True)
        proc.wait()
        drain.join()
    if proc.returncode != 0:
        raise RuntimeError("bench/capacity.py failed:\n" + "".join(tail)[-4000:])
    print()
    print_capacity_table(records)
    try:
        import picture

        drawn = picture.write(records, out_png)
        print("pictures: %s (records: %s; bench/picture.py redraws from them)" % (
            ", ".join(os.path.relpath(p, ROOT) for p in drawn), os.path.relpath(saved, ROOT)))
    except ImportError as e:
        print("picture: not drawn (%s; scripts/bench installs requirements-bench.txt)" % e)


def fmt_ms(s):
    return "-" if s is None else "%.0f ms" % (s * 1e3) if s >= 0.0995 else "%.1f ms" % (s * 1e3)


def fmt_cores(x):
    return "?" if x is None else "%.1f" % x


def capacity_line(r):
    kind = r["kind"]
    if kind == "machine":
        return ("  %s, %d CPUs, load average %.1f/%.1f/%.1f; %d warm-up + %d measured chunks "
                "per stream" % (r["date"], r["cpus"], *r["load"], r["warmup"], r["measured"]))
    if kind == "limit":
        return ("  %-9s sequential (%s): %s a chunk -> limit %.1f streams (passes: %s); "
                "%.1f cores per chunk (ncpu %s); machine busy %s cores, steal %s%s"
                % (r["model"], r["when"], fmt_ms(r["chunk"]), r["limit"],
                   "/".join("%.1f" % x for x in r["passes"]), r["cores_per_chunk"], r["ncpu"],
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d" % r["differ"]))
    if kind == "probe":
        where = r["model"] if r["processes"] == 1 else "%s x%d" % (r["model"], r["processes"])
        if r.get("p99") is None:
            lat = "no chunk measured"
        else:
            lat = "p50 %-7s p95 %-7s p99 %-7s stream medians %s..%s" % (
                fmt_ms(r["p50"]), fmt_ms(r["p95"]), fmt_ms(r["p99"]), fmt_ms(r["median_min"]),
                fmt_ms(r["median_max"]))
        verdict = ("STOPPED (p99 cannot pass)" if r["stopped"] else
                   "passed" if r["passed"] else "failed (%s behind)" % r["behind"])
        return ("  %-12s %-3s N=%-4d %s  %s; limit %.1f just before (load %.2f); "
                "ours %s cores, machine %s, steal %s%s"
                % (where, r["mode"], r["n"], lat, verdict, r["processes"] * r["limit"],
                   r["load"], fmt_cores(r["cpu_cores"]),
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d streams" % r["differ"]))
    if kind == "capacity":
        where = r["model"] if r["processes"] == 1 else "%s x%d" % (r["model"], r["processes"])
        return ("  %-12s %-3s capacity %d (first failed: %s) against a limit of %.1f next to it "
                "= %.2f (limits during the search %.1f..%.1f); probes %s"
                % (where, r["mode"], r["capacity"], r["below"], r["limit"], r["ratio"],
                   r["processes"] * r["limits"][0], r["processes"] * r["limits"][1],
                   ", ".join(map(str, r["probes"]))))
    if kind == "processes":
        return ("  processes %d: %d streams x %d chunks, throughput %.2fx one process sequential "
                "(%s against %s); busy cores ours %.1f (ncpu %s per process), machine %s, steal %s; "
                "peak RSS per process %s%s"
                % (r["processes"], r["streams"], r["chunks"], r["ratio"], fmt_time(r["wall"]),
                   fmt_time(r["sequential"]), r["our_cores"], r["ncpu"],
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   " / ".join("%.0f MB" % (peak / 1e6) for _, peak in r["rss"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d" % r["differ"]))
    if kind == "summary":
        return None
    if kind == "processes_capacity":
        return "  processes' capacity: %s" % ", ".join(
            "P=%s: %s of %.1f" % (k, v, r["limit"][k]) for k, v in sorted(r["capacity"].items()))
    return "  " + json.dumps(r)


def load_range(records, label, mode, processes):
    """The highest load (N against the limit measured just before) that
    passed and the lowest that failed, over one search's probes."""
    probes = [r for r in records if r["kind"] == "probe" and r["label"] == label
              and r["mode"] == mode and r["processes"] == processes]
    passed = [r["load"] for r in probes if r["passed"]]
    failed = [r["load"] for r in probes if not r["passed"]]
    return "%s / %s" % ("%.2f" % max(passed) if passed else "-",
                        "%.2f" % min(failed) if failed else "-")


def print_capacity_table(records):
    """The capacity rows: per model and mode, and per number of processes.
    Targets: real-size with engine threads on at least 0.9 of the limit, its
    p99 at most 3 chunk times; three processes at least 2.7 times one."""
    head = ("model", "engine threads", "capacity", "first failed", "limit next to it",
            "limit seen", "of limit", "target", "p99 at capacity", "chunk times", "target",
            "met", "load passed / failed")
    rows = []
    for r in records:
        if r["kind"] != "summary":
            continue
        targeted = r["model"] == "real-size" and r["mode"] == "on"
        p99c = r["p99_chunks"]
        enough = lambda x: x >= 0.9  # noqa: E731
        soon = lambda x: x <= 3  # noqa: E731
        met = (enough(r["ratio"]) and p99c is not None and soon(p99c)) if targeted else True
        if not met:
            MISSED.append("capacity %s, engine threads %s" % (r["model"], r["mode"]))
        seen = [r["limits"][0], r["limits"][1], r["limit_before"], r["limit_after"]]
        rows.append((r["model"], r["mode"], str(r["capacity"]), str(r["below"]),
                     "%.1f" % r["limit"], "%.1f..%.1f" % (min(seen), max(seen)),
                     fmt_against(r["ratio"], enough, ""), ">= 0.9" if targeted else "(none)",
                     fmt_ms(r["p99"]),
                     "-" if p99c is None else fmt_against(p99c, soon, "", digits=1),
                     "<= 3" if targeted else "(none)",
                     REPORT if not targeted else "yes" if met else "NO",
                     load_range(records, r["label"], r["mode"], 1)))
    caps = next((r for r in records if r["kind"] == "processes_capacity"), None)
    if caps:
        c = {int(k): v for k, v in caps["capacity"].items()}
        lim = {int(k): v for k, v in caps["limit"].items()}
        for p in sorted(c):
            ratio = c[p] / c[1] if c.get(1) else 0.0
            targeted = p == 3
            scales = lambda x: x >= 2.7  # noqa: E731
            rows.append(("real-size, %d process%s" % (p, "" if p == 1 else "es"), "on",
                         str(c[p]), "-", "%.1f" % lim[p], "-",
                         fmt_against(ratio, scales, "x one process"),
                         ">= 2.7x" if targeted else "(none)", "-", "-", "-",
                         ("yes" if verdict(scales(ratio), "capacity of 3 processes") == "met"
                          else "NO") if targeted else REPORT,
                         load_range(records, "processes", "on", p)))
    if not rows:
        return
    widths = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
    print("Real-time capacity: the largest N with p99 < 600 ms and no stream behind")
    print(" | ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("-+-".join("-" * w for w in widths))
    for x in rows:
        print(" | ".join(c.ljust(w) for c, w in zip(x, widths)))
