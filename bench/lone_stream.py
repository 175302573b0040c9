"""A lone live stream with stream batching on against off, on the real engine.

Prints one JSON object per row on stdout:

    python bench/lone_stream.py --model tiny [--runs 9] [--ncpu 1]
    python bench/lone_stream.py --model real-size [--runs 5] [--ncpu 1]

One thread feeds one stream of 600 ms chunks (the last one final) through its
own ParaformerStreamASR, with engine threads on; run by run in turn with
set_stream_batching(16) and with 0. With no other stream queued, every chunk
is an ordinary engine call either way: there is no collection window, so the
ratio (time with batching off / time with it on) should stay near 1 (target
>= 0.95). --ncpu builds the engine model with that many torch threads per
call (default: the model's own, 4 for the real-size model). Every run's
results are checked against the first run's."""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import funasr  # noqa: E402
import make_tiny_models  # noqa: E402
from engine import QuietLogger, voiced  # noqa: E402  (bench/engine.py)
import models.drevant as drevant  # noqa: E402

CHUNK = 9_600
TARGET = 0.95


class Logger(QuietLogger):
    def warning(self, msg):
        print(msg, file=sys.stderr)


def recognizer(path, ncpu):
    """A recognizer of the model at path; with ncpu, its engine model built as
    the recognizer builds one, with that thread count, placed in the cache
    first."""
    cls = drevant.ParaformerStreamASR
    if ncpu:
        cls._model_cache["%s_v2.0.4_cpu" % path] = funasr.AutoModel(
            model=path, model_revision="v2.0.4", device="cpu", disable_update=True,
            log_level="info", ncpu=ncpu)
    return cls(model_path=path)


def run_stream(asr, chunks):
    asr.reset()
    last = len(chunks) - 1
    return [[{k: v for k, v in item.items() if k != "key"}
             for item in asr.generate(c, is_final=n == last)] for n, c in enumerate(chunks)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--model", choices=["tiny", "real-size"], default="tiny")
    parser.add_argument("--runs", type=int, default=None)
    parser.add_argument("--chunks", type=int, default=None)
    parser.add_argument("--ncpu", type=int, default=0)
    args = parser.parse_args()
    tiny = args.model == "tiny"
    runs = args.runs or (9 if tiny else 5)
    count = args.chunks or (40 if tiny else 12)
    drevant.logger = Logger()
    tmp = tempfile.TemporaryDirectory()
    path = (make_tiny_models.write_model(tmp.name, "stream", 0) if tiny
            else make_tiny_models.real_size_stream())
    drevant.set_engine_threads(True)
    drevant.set_stream_batching(16)
    asr = recognizer(path, args.ncpu)  # the verdict, at acquisition
    audio = np.round(voiced(count * CHUNK / 16000, 900) * 32767).astype(np.int16)
    chunks = [audio[i * CHUNK:(i + 1) * CHUNK] for i in range(count)]
    reference = run_stream(asr, chunks)  # also the warm-up
    times = {16: [], 0: []}
    differ = 0
    for r in range(runs):
        for setting in ((16, 0) if r % 2 == 0 else (0, 16)):
            drevant.set_stream_batching(setting)
            t0 = time.perf_counter()
            got = run_stream(asr, chunks)
            times[setting].append((time.perf_counter() - t0) / count)
            differ += got != reference
    import torch

    on, off = statistics.median(times[16]), statistics.median(times[0])
    print(json.dumps({
        "kind": "lone_stream", "model": args.model, "ncpu": torch.get_num_threads(),
        "runs": runs, "chunks": count, "chunk_on": on, "chunk_off": off,
        "ratio": off / on, "target": TARGET, "differ": differ,
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}), flush=True)


if __name__ == "__main__":
    main()
