"""What moves the 16-stream throughput rows from run to run.

    python bench/throughput_spread.py --model real-size|tiny [--runs 6] [--ncpu N]
        [--modes sequential,on,off] [--switch-interval SECONDS]

Repeats the 16-stream row of bench/engine_threads.py (one thread per stream,
all sharing one engine model, against one thread running the same streams
one after another) and prints, per run and mode, one JSON object with what
each run spent: wall time per chunk; the process's CPU time per chunk and
how much of it the callers' own threads spent (time.thread_time in each
caller: with engine threads on that is normalisation, the gate and the
hand-over) and the engine thread (/proc; the rest is torch's team); voluntary and
involuntary context switches per chunk (getrusage: the hand-over's wake-ups
are voluntary, being pushed off a core by other work is involuntary); and
the cores the rest of the machine kept busy meanwhile (/proc/stat less this
process). --ncpu sets torch's threads per call on the shared model (the
engine reads its `ncpu` on every call), to see what torch's own team does;
--switch-interval how long a thread may keep the interpreter lock while
another waits for it.
The last line compares the runs: each sequential run against the threaded
runs next to it."""
import argparse
import json
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("TQDM_DISABLE", "1")

BENCH = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(os.path.dirname(BENCH), "tools"))

import make_tiny_models  # noqa: E402
from capacity import busy_cores, machine_jiffies  # noqa: E402
from engine import QuietLogger  # noqa: E402
from engine_threads import make_streams, run_stream  # noqa: E402
import models.drevant as drevant  # noqa: E402

STREAMS = 16
TICK = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def thread_cpu():
    """{native thread id: CPU seconds} for this process's live threads, from
    /proc (empty where there is none)."""
    out = {}
    base = "/proc/self/task"
    try:
        tids = os.listdir(base)
    except OSError:
        return out
    for tid in tids:
        try:
            with open(os.path.join(base, tid, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # the thread ended meanwhile
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / TICK
    return out


def engine_cpu(before, after):
    """CPU seconds the module's engine threads (still alive) spent between two
    thread_cpu()."""
    engines = {t.native_id for t in threading.enumerate() if t.name == "models.drevant engine"}
    return sum(cpu - before.get(tid, 0.0) for tid, cpu in after.items() if tid in engines)


def measure(mode, recognizers, streams):
    """One run of the row in `mode` ("sequential", "on", "off")."""
    n = len(streams)
    caller_cpu = [0.0] * n
    results = [None] * n
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    threads0 = thread_cpu()
    j0 = machine_jiffies()
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    if mode == "sequential":
        c0 = time.thread_time()
        results = [run_stream(r, s) for r, s in zip(recognizers, streams)]
        caller_cpu = [time.thread_time() - c0]
        t0b = t0
    else:
        drevant.set_engine_threads(mode == "on")
        start = threading.Barrier(n + 1)

        def work(i):
            start.wait()
            c = time.thread_time()
            results[i] = run_stream(recognizers[i], streams[i])
            caller_cpu[i] = time.thread_time() - c

        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(n)]
        for t in threads:
            t.start()
        start.wait()
        t0b = time.perf_counter()
        for t in threads:
            t.join()
        drevant.set_engine_threads(False)
    wall = time.perf_counter() - t0b
    cpu = time.process_time() - cpu0
    engine = engine_cpu(threads0, thread_cpu())
    j1 = machine_jiffies()
    machine, steal = busy_cores(j0, j1), busy_cores(j0, j1, 2)
    ru = resource.getrusage(resource.RUSAGE_SELF)
    chunks = sum(len(s) for s in streams)
    return results, {
        "mode": mode, "wall_per_chunk": wall / chunks, "cpu_per_chunk": cpu / chunks,
        "caller_cpu_per_chunk": sum(caller_cpu) / chunks,
        "engine_thread_cpu_per_chunk": engine / chunks,
        "cores": cpu / wall, "others_busy": None if machine is None else machine - cpu / wall,
        "steal": steal,
        "vcsw_per_chunk": (ru.ru_nvcsw - ru0.ru_nvcsw) / chunks,
        "ivcsw_per_chunk": (ru.ru_nivcsw - ru0.ru_nivcsw) / chunks}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", choices=("tiny", "real-size"), default="real-size")
    parser.add_argument("--runs", type=int, default=6)
    parser.add_argument("--ncpu", type=int, default=None)
    parser.add_argument("--modes", default="sequential,on,off")
    parser.add_argument("--switch-interval", type=float, default=None,
                        help="sys.setswitchinterval for the run (seconds; default 0.005)")
    args = parser.parse_args()
    import warnings

    warnings.simplefilter("ignore", DeprecationWarning)
    drevant.logger = QuietLogger()
    drevant.set_engine_threads(False)
    if args.switch_interval:
        sys.setswitchinterval(args.switch_interval)
    tmp = tempfile.TemporaryDirectory()
    if args.model == "tiny":
        path, chunks = make_tiny_models.write_model(tmp.name, "stream", 0), 6
    else:
        path, chunks = make_tiny_models.real_size_stream(), 5
    recognizers = [drevant.ParaformerStreamASR(model_path=path) for _ in range(STREAMS)]
    if args.ncpu:
        recognizers[0].model.kwargs["ncpu"] = args.ncpu
    streams = make_streams(STREAMS, chunks)
    reference, _ = measure("sequential", recognizers, streams)
    modes = args.modes.split(",")
    runs = []
    for run in range(args.runs):
        k = run % len(modes)
        for mode in modes[k:] + modes[:k]:
            got, rec = measure(mode, recognizers, streams)
            rec.update(run=run, model=args.model, ncpu=args.ncpu or "default",
                       switch_interval=sys.getswitchinterval(),
                       differ=sum(1 for a, b in zip(got, reference) if a != b))
            runs.append(rec)
            print(json.dumps(rec), flush=True)
    # Ratios: each threaded run against the sequential run of the same round.
    summary = {"model": args.model, "ncpu": args.ncpu or "default",
               "switch_interval": sys.getswitchinterval()}
    for mode in modes:
        if mode == "sequential":
            continue
        pairs = []
        for run in range(args.runs):
            seq = next(r for r in runs if r["run"] == run and r["mode"] == "sequential")
            thr = next(r for r in runs if r["run"] == run and r["mode"] == mode)
            pairs.append((seq["wall_per_chunk"] / thr["wall_per_chunk"],
                          seq["cpu_per_chunk"] / thr["cpu_per_chunk"],
                          thr["others_busy"] - seq["others_busy"]
                          if thr["others_busy"] is not None else None))
        summary[mode] = {
            "ratio_per_round": [round(p[0], 3) for p in pairs],
            "cpu_ratio_per_round": [round(p[1], 3) for p in pairs],
            "others_busy_delta": [None if p[2] is None else round(p[2], 1) for p in pairs],
            "median_ratio": statistics.median(p[0] for p in pairs),
            "ratio_of_medians": statistics.median(
                r["wall_per_chunk"] for r in runs if r["mode"] == "sequential")
            / statistics.median(r["wall_per_chunk"] for r in runs if r["mode"] == mode)}
    print(json.dumps(summary), flush=True)


if __name__ == "__main__":
    main()
