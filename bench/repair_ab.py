"""The repair rows of two builds side by side, in one run.

    python bench/repair_ab.py BEFORE_HOST AFTER_HOST [--runs N]

Each HOST is a staged host tree (build/<python version>/host of a checkout,
as scripts/bench and scripts/test leave it). Every build runs in a worker
process of its own; the driver asks the two workers in turn, case by case
and run by run, so that both see the same load on the machine. Cases: the
offline generate calls of the repair rows (rows_repair.py) on the meeting items (600 and 2,400
sentences, every variant) and the bare repair call on the same items.
Printed per case: both medians and before / after (above 1: the after build
is faster)."""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SIZES = (600, 2_400)


def cases():
    import meeting

    return [(kind, variant, n) for kind in ("generate", "repair")
            for variant in meeting.VARIANTS for n in SIZES]


def worker():
    """Answers lines "CASE INNER" on stdin with the seconds per call."""
    import numpy as np

    sys.path.insert(0, HERE)
    import meeting
    import rows_repair
    import table
    from host import drevant

    audio = np.zeros(1_600, dtype=np.int16)
    calls = []
    for kind, variant, n in cases():
        item = meeting.make_item(n, variant, seed=3)
        if kind == "generate":
            inst, _ = rows_repair.offline_pair(item)
            calls.append(lambda inst=inst: inst.generate(audio))
        else:
            fix = drevant.ParaformerOfflineASR._fix_sentence_timestamps
            calls.append(lambda item=item, fix=fix: fix(item))
    for fn in calls:
        fn()
    print("ready", flush=True)
    for line in sys.stdin:
        which, inner = line.split()
        fn = calls[int(which)]
        if inner == "calibrate":
            print(table.calibrate(fn), flush=True)
        else:
            print(repr(table.clock(fn, int(inner))), flush=True)


def start(host):
    env = dict(os.environ, PYTHONPATH=host + os.pathsep + os.path.join(ROOT, "standins", "engine"))
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "ready":
        raise RuntimeError("the worker for %s did not start" % host)
    return proc


def ask(proc, which, inner):
    proc.stdin.write("%d %s\n" % (which, inner))
    proc.stdin.flush()
    return proc.stdout.readline().strip()


def fmt(s):
    return "%.3f ms" % (s * 1e3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    if "--worker" in sys.argv:
        return worker()
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    procs = [start(os.path.abspath(args.before)), start(os.path.abspath(args.after))]
    try:
        print("%-10s %-10s %6s | %12s | %12s | %s" % ("call", "variant", "sent.", "before",
                                                      "after", "before/after"))
        for which, (kind, variant, n) in enumerate(cases()):
            inner = max(1, int(ask(procs[1], which, "calibrate")))
            times = ([], [])
            for r in range(args.runs):
                # Alternate which build goes first, run by run.
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for k in order:
                    times[k].append(float(ask(procs[k], which, inner)))
            before, after = (statistics.median(t) for t in times)
            print("%-10s %-10s %6d | %12s | %12s | %.3f   (runs %d x %d)"
                  % (kind, variant, n, fmt(before), fmt(after), before / after, args.runs,
                     inner), flush=True)
    finally:
        for p in procs:
            p.stdin.close()
            p.wait()


if __name__ == "__main__":
    main()
