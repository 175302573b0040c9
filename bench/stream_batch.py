"""Several live streams' chunks in one batched pass against the same chunks
as single engine calls, on the real engine.

    python bench/stream_batch.py [--quick] [--model real-size|tiny] [--profile]

Needs the real funasr and torch in the interpreter's environment; reads the
pass from src/engine/stream_batch.py. Each stream is first fed a few 600 ms chunks
(a different number per stream, so the pass holds streams at different
positions, their look-back caches full), then one more chunk per stream is
timed two ways, run by run in turn from the same saved states: one
`generate` call per stream, one after another (the baseline), and one
batched pass over all of them. Every run's texts are checked against the
single calls'. Rows for 2, 4, 8 and 16 streams, with the engine's own torch
thread count (the model's ncpu, 4 for the real-size model) and with 1.

Prints one JSON object per row (case, size, ours, base, ratio = ours / base,
target, differ, runs) and then a table. --profile also prints where one
16-stream pass spends its time (torch's profiler, by operator)."""
import argparse
import copy
import json
import os
import statistics
import sys
import time

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import make_tiny_models  # noqa: E402


def source_module():
    """src/engine/stream_batch.py, loaded by path (this file has the same name)."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "drevant_stream_batch", os.path.join(ROOT, "src", "engine", "stream_batch.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


stream_batch = source_module()

CHUNK = 9_600
STREAMS = (2, 4, 8, 16)
# One pass of 16 streams against their 16 single calls.
TARGET = {16: 0.45}
KW = dict(chunk_size=[0, 10, 5], encoder_chunk_look_back=4, decoder_chunk_look_back=1,
          hotword="", language="zh", sentence_timestamp=True)


def voiced(samples, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / 16000.0
    tone = np.sin(2 * np.pi * (150 + 100 * rng.random()) * t) * (1 + 0.5 * np.sin(6 * np.pi * t))
    return np.clip(0.3 * tone + 0.09 * rng.standard_normal(samples), -1.0, 1.0)


def warm_streams(model, count):
    """count streams fed 2 to 5 chunks each; (caches, next chunk per stream)."""
    caches, nexts = [], []
    for s in range(count):
        fed = 2 + s % 4
        audio = voiced((fed + 1) * CHUNK, 900 + s)
        cache = {}
        for k in range(fed):
            model.generate(input=audio[k * CHUNK:(k + 1) * CHUNK], cache=cache, is_final=False,
                           **KW)
        caches.append(cache)
        nexts.append(audio[fed * CHUNK:])
    return caches, nexts


def measure(model, batcher, count, runs):
    caches, nexts = warm_streams(model, count)
    singles, passes, differ = [], [], 0
    for _ in range(runs):
        mine = copy.deepcopy(caches)
        t0 = time.perf_counter()
        want = [model.generate(input=x, cache=c, is_final=False, **KW)
                for x, c in zip(nexts, mine)]
        singles.append(time.perf_counter() - t0)
        mine = copy.deepcopy(caches)
        calls = [dict(KW, input=x, cache=c, is_final=False) for x, c in zip(nexts, mine)]
        t0 = time.perf_counter()
        got = batcher.run(calls)
        passes.append(time.perf_counter() - t0)
        differ = max(differ, sum(w[0]["text"] != g[0]["text"] for w, g in zip(want, got)))
    return statistics.median(passes), statistics.median(singles), differ


def profile(batcher, model, count):
    import torch

    caches, nexts = warm_streams(model, count)
    calls = [dict(KW, input=x, cache=c, is_final=False) for x, c in zip(nexts, caches)]
    with torch.profiler.profile() as prof:
        batcher.run(calls)
    print(prof.key_averages().table(sort_by="self_cpu_time_total", row_limit=15),
          file=sys.stderr)


def load(path, threads):
    import funasr

    extra = {} if threads is None else {"ncpu": threads}
    return funasr.AutoModel(model=path, model_revision="v2.0.4", device="cpu",
                            disable_update=True, disable_pbar=True, log_level="error", **extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs")
    parser.add_argument("--model", choices=("real-size", "tiny"), default="real-size")
    parser.add_argument("--profile", action="store_true")
    args = parser.parse_args()
    runs = 3 if args.quick else 5
    if args.model == "real-size":
        path = make_tiny_models.real_size_stream()
    else:
        import tempfile

        path = make_tiny_models.write_model(tempfile.mkdtemp(), "stream", 0)
    rows = []
    for threads in (None, 1):
        model = load(path, threads)
        batcher = stream_batch.plan(model)
        if isinstance(batcher, str):
            raise SystemExit("the model does not batch: " + batcher)
        label = "engine's threads (%d)" % model.kwargs["ncpu"] if threads is None else "1 thread"
        if args.profile and threads is None:
            profile(batcher, model, 16)
        for count in STREAMS:
            ours, base, differ = measure(model, batcher, count, runs)
            r = dict(case="%s, %d streams: one pass / %d single calls" % (label, count, count),
                     size=count, ours=ours, base=base, ratio=ours / base,
                     target=TARGET.get(count) if threads is None and args.model == "real-size"
                     else None, differ=differ,
                     runs=runs)
            rows.append(r)
            print(json.dumps(r), flush=True)
        del model, batcher
    print("%-60s %10s %10s %7s %8s %s" % ("case (%s model)" % args.model, "single", "pass",
                                          "ratio", "target", ""))
    for r in rows:
        verdict = "" if r["target"] is None else (
            "met" if r["ratio"] <= r["target"] and not r["differ"] else "MISSED")
        if r["differ"]:
            verdict += " (texts differ: %d streams)" % r["differ"]
        print("%-60s %8.1f ms %8.1f ms %7.2f %8s %s"
              % (r["case"], r["base"] * 1e3, r["ours"] * 1e3, r["ratio"],
                 "" if r["target"] is None else "<= %.2f" % r["target"], verdict))
    print("(medians of %d runs, alternated; a shared machine's figures)" % runs)


if __name__ == "__main__":
    main()
