"""The module's recognition calls on the real engine against direct calls of
the engine's `generate` with the same arguments, on identical tiny models.

Run by bench/run.py in a process of its own (the real funasr on the path, no
stand-in); prints one JSON object per case on stdout:

    python bench/engine.py [--quick]

Each case alternates our call and the direct call, run by run, and compares
medians; the ratio is direct time / our time, so 0.99 means the module adds
1 %."""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import funasr  # noqa: E402
import make_tiny_models  # noqa: E402
import models.drevant as drevant  # noqa: E402
from utils.audio import normalize_audio  # noqa: E402

STREAM_KW = dict(chunk_size=[0, 10, 5], encoder_chunk_look_back=4, decoder_chunk_look_back=1,
                 hotword="", language="zh", sentence_timestamp=True)


class QuietLogger:
    def info(self, msg):
        pass

    debug = error = info


def voiced(seconds, seed, amp=0.3):
    rng = np.random.default_rng(seed)
    t = np.arange(int(16000 * seconds)) / 16000.0
    tone = np.sin(2 * np.pi * (150 + 100 * rng.random()) * t) * (1 + 0.5 * np.sin(6 * np.pi * t))
    return amp * tone + 0.3 * amp * rng.standard_normal(t.size)


def alternate(ours, base, runs, inner):
    a, b = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        for _ in range(inner):
            ours()
        a.append((time.perf_counter() - t0) / inner)
        t0 = time.perf_counter()
        for _ in range(inner):
            base()
        b.append((time.perf_counter() - t0) / inner)
    return statistics.median(a), statistics.median(b)


def bench_stream(dirs, runs):
    """Per chunk of a five-chunk stream (the last one final), so that every
    run does the same work: the engine's cost grows along a stream."""
    asr = drevant.ParaformerStreamASR(model_path=dirs["stream"])
    direct = funasr.AutoModel(model=dirs["stream"], model_revision="v2.0.4", device="cpu",
                              disable_update=True, log_level="info")
    audio = np.round(voiced(3.0, 1) * 32767).astype(np.int16)
    chunks = [audio[i:i + 9600] for i in range(0, audio.size, 9600)]
    inputs = [c.astype(np.float64) * 2.0 ** -15 for c in chunks]
    last = len(chunks) - 1

    def ours():
        for n, c in enumerate(chunks):
            asr.generate(c, is_final=n == last)

    def base():
        cache = {}
        for n, x in enumerate(inputs):
            direct.generate(input=x, cache=cache, is_final=n == last, **STREAM_KW)

    ours()
    base()
    t_ours, t_base = alternate(ours, base, runs, 1)
    return {"case": "ParaformerStreamASR.generate vs direct engine call, per 600 ms chunk",
            "size": chunks[0].size, "ours": t_ours / len(chunks), "base": t_base / len(chunks),
            "runs": runs}


def bench_offline(dirs, runs):
    asr = drevant.ParaformerOfflineASR(
        model_path=dirs["offline"], vad_model_path=dirs["vad"], punc_model_path=dirs["punc"],
        spk_model="cam++", spk_model_path=dirs["spk"], enable_spk=True)
    direct = funasr.AutoModel(model=dirs["offline"], model_revision="v2.0.4", device="cpu",
                              disable_update=True, timestamp=True, vad_model=dirs["vad"],
                              punc_model=dirs["punc"], spk_model=dirs["spk"])
    audio = np.round(np.concatenate([voiced(1.5, 2), np.zeros(16000), voiced(1.2, 3, 0.5),
                                     np.zeros(16000), voiced(1.0, 4)]) * 20000).astype(np.int16)
    x = normalize_audio(audio)
    asr.generate(audio)
    ours, base = alternate(
        lambda: asr.generate(audio, language="zh"),
        lambda: direct.generate(input=x, is_final=True, sentence_timestamp=True, language="zh"),
        runs, 1)
    return {"case": "ParaformerOfflineASR.generate (speaker mode) vs direct engine call",
            "size": audio.size, "ours": ours, "base": base, "runs": runs}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    import warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    drevant.logger = QuietLogger()
    with tempfile.TemporaryDirectory() as tmp:
        dirs = make_tiny_models.make_all(tmp)
        stream_runs, offline_runs = (7, 7) if args.quick else (41, 61)
        for row in (bench_stream(dirs, stream_runs), bench_offline(dirs, offline_runs)):
            print(json.dumps(row), flush=True)


if __name__ == "__main__":
    main()
