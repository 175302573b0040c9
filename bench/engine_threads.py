"""Many streams sharing one streaming engine model, on the real engine.

Run by bench/run.py in a process of its own per model (the real funasr on the
path, no stand-in); prints one JSON object per row on stdout:

    python bench/engine_threads.py --model tiny [--quick]
    python bench/engine_threads.py --model real-size [--quick]   # writes the model once

Each thread feeds one stream of 600 ms chunks (the last one final) through its
own ParaformerStreamASR; all of them share one engine model. For 1, 8 and 16
streams three ways of doing the same work are timed, run by run in turn:
one thread running the streams one after another (the baseline), one thread
per stream with engine threads on, and one thread per stream with them off.
The ratio is sequential time / our time: the throughput of the threads against
one thread. Every run's results are checked against the sequential results,
stream by stream."""
import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_tiny_models  # noqa: E402
from engine import QuietLogger, voiced  # noqa: E402  (bench/engine.py)
import models.drevant as drevant  # noqa: E402

CHUNK = 9_600  # 600 ms
THREADS = (1, 8, 16)
# The targets with engine threads on: throughput against one thread.
TARGET_ON = {1: 0.9, 8: 0.85, 16: 0.85}


def make_streams(count, chunks):
    """count streams of `chunks` int16 chunks each, every stream its own audio."""
    out = []
    for s in range(count):
        a = np.round(voiced(chunks * CHUNK / 16000, 500 + s) * 32767).astype(np.int16)
        out.append([a[i * CHUNK:(i + 1) * CHUNK] for i in range(chunks)])
    return out


def run_stream(asr, chunks):
    """One whole stream; its results without the engine's random keys."""
    asr.reset()
    last = len(chunks) - 1
    out = []
    for n, c in enumerate(chunks):
        out.append([{k: v for k, v in item.items() if k != "key"}
                    for item in asr.generate(c, is_final=n == last)])
    return out


def sequential(recognizers, streams):
    t0 = time.perf_counter()
    results = [run_stream(r, s) for r, s in zip(recognizers, streams)]
    return time.perf_counter() - t0, results


def threaded(recognizers, streams, engine_threads):
    """One thread per stream, released together; wall time from the release
    to the last stream's end."""
    drevant.set_engine_threads(engine_threads)
    n = len(streams)
    results = [None] * n
    errors = []
    start = threading.Barrier(n + 1)

    def worker(i):
        try:
            start.wait()
            results[i] = run_stream(recognizers[i], streams[i])
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    drevant.set_engine_threads(False)
    if errors:
        raise errors[0]
    return elapsed, results


def bench(path, label, chunks, runs):
    recognizers = [drevant.ParaformerStreamASR(model_path=path) for _ in range(max(THREADS))]
    shared = recognizers[0].model
    assert all(r.model is shared for r in recognizers), "the recognizers do not share a model"
    streams = make_streams(max(THREADS), chunks)
    _, reference = sequential(recognizers, streams)  # also the warm-up
    assert any(item["text"] for res in reference for step in res for item in step), \
        "the model recognised nothing: the comparison would show nothing"
    modes = ["sequential", "off", "on"]
    rows = []
    for n in THREADS:
        recs, strs, want = recognizers[:n], streams[:n], reference[:n]
        times = {m: [] for m in modes}
        differ = {m: 0 for m in modes}
        for run in range(runs):
            # A different order each run, so that no mode always follows another.
            for m in modes[run % len(modes):] + modes[:run % len(modes)]:
                if m == "sequential":
                    t, got = sequential(recs, strs)
                else:
                    t, got = threaded(recs, strs, m == "on")
                times[m].append(t)
                differ[m] += sum(1 for a, b in zip(got, want) if a != b)
        base = statistics.median(times["sequential"]) / (n * chunks)
        for m in ("on", "off"):
            case = "%d stream%s, engine threads %s vs sequential (%s model), per chunk" % (
                n, "" if n == 1 else "s", m, label)
            row = {"case": "ParaformerStreamASR " + case, "size": "%d x %d" % (n, chunks),
                   "base": base, "runs": runs, "target": TARGET_ON[n] if m == "on" else None,
                   "differ": differ.get(m, 0) + differ["sequential"]}
            row["ours"] = statistics.median(times[m]) / (n * chunks)
            rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", choices=("tiny", "real-size"), default="tiny")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    drevant.logger = QuietLogger()
    drevant.set_engine_threads(False)
    if args.model == "tiny":
        with tempfile.TemporaryDirectory() as tmp:
            path = make_tiny_models.write_model(tmp, "stream", 0)
            rows = bench(path, "tiny", chunks=6, runs=5 if args.quick else 21)
    else:
        path = make_tiny_models.real_size_stream()
        rows = bench(path, "real-size", chunks=5, runs=2 if args.quick else 5)
    for row in rows:
        print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
