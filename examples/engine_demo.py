"""Demonstration on the real engine: the three flows against FunASR itself,
on tiny random-weight models that tools/make_tiny_models.py writes.

Run it with `bash scripts/demo engine`, which installs the engine on first
use, builds the module, installs it into a staged copy of the host tree and
puts only that tree on the path (no stand-in). The models' weights are random,
so every recognised text is nonsense: what the demonstration shows is what
travels between the module and the engine, not recognition.

    python examples/engine_demo.py [MODEL_DIR]   # models are written there (default: a temporary folder)
"""
import os
import sys
import tempfile

os.environ.setdefault("TQDM_DISABLE", "1")

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

# Importing the engine takes some seconds (torch); say so before it starts.
if __name__ == "__main__":
    print("importing the engine (funasr, torch) ...", file=sys.stderr, flush=True)

import funasr  # noqa: E402
import make_tiny_models  # noqa: E402
import models.drevant as drevant  # noqa: E402


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def voiced(seconds, seed, amp=0.3):
    """A noisy, modulated tone: enough energy for the VAD, nonsense for the models."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(16000 * seconds)) / 16000.0
    tone = np.sin(2 * np.pi * (150 + 100 * rng.random()) * t) * (1 + 0.5 * np.sin(6 * np.pi * t))
    return amp * tone + 0.3 * amp * rng.standard_normal(t.size)


def stream_flow(dirs):
    heading("Streaming: 600 ms int16 chunks through the silence gate into the engine")
    asr = drevant.ParaformerStreamASR(model_path=dirs["stream"])
    audio = np.round(voiced(2.4, 1) * 32767).astype(np.int16)
    chunks = [audio[i:i + 9600] for i in range(0, audio.size, 9600)]
    chunks.insert(2, np.zeros(9600, dtype=np.int16))  # silence: dropped, no engine call
    for n, chunk in enumerate(chunks):
        final = n == len(chunks) - 1
        result = asr.generate(chunk, is_final=final)
        print("  chunk %d%s peak %5d -> %s   cache keys %s"
              % (n, " (final)" if final else "        ", int(np.max(np.abs(chunk))),
                 [item["text"] for item in result] if result else "[] (dropped)",
                 sorted(asr.cache)))
    asr.reset()
    print("  after reset(): cache %s" % asr.cache)


def offline_flow(dirs):
    heading("Offline, speaker mode: VAD, punctuation and speaker models attached")
    asr = drevant.ParaformerOfflineASR(
        model_path=dirs["offline"], vad_model_path=dirs["vad"], punc_model_path=dirs["punc"],
        spk_model="cam++", spk_model_path=dirs["spk"], enable_spk=True)
    audio = np.concatenate([voiced(1.5, 2), np.zeros(16000), voiced(1.2, 3, 0.5),
                            np.zeros(16000), voiced(1.0, 4)]).astype(np.float32)
    result = asr.generate(audio, language="zh")
    item = result[0]
    print("  engine model: %s with %s" % (type(asr.model).__name__, ", ".join(
        name for name in ("vad_model", "punc_model", "spk_model")
        if getattr(asr.model, name, None) is not None)))
    print("  text: %s" % item["text"])
    print("  %d word timestamps, first %s, last %s"
          % (len(item["timestamp"]), item["timestamp"][0], item["timestamp"][-1]))
    print("  speaker segments (%d):" % len(item["spk_list"]))
    for seg in item["spk_list"][:8]:
        print("    speaker %(spk)s  %(start)5s .. %(end)5s ms  %(text)s" % seg)
    if len(item["spk_list"]) > 8:
        print("    ...")
    text = asr.transcribe(audio)
    print("  transcribe(): %s" % text)
    return text


def punctuation_flow(dirs, text):
    heading("Punctuation")
    punc = drevant.PunctuationModel(model=dirs["punc"])
    plain = "".join(ch for ch in text if "\u4e00" <= ch <= "\u9fff")[:24] or "你好世界"
    print("  in:  %s" % plain)
    print("  out: %s" % punc.generate(plain))


def main(argv):
    print("models.drevant on the real engine: funasr %s" % funasr.__version__)
    print("(tiny models with random weights: the texts below are nonsense by design)")
    with tempfile.TemporaryDirectory() as tmp:
        outdir = argv[0] if argv else tmp
        print("writing the tiny models (five random-weight models, a few seconds) ...",
              file=sys.stderr, flush=True)
        dirs = make_tiny_models.make_all(outdir)
        print("tiny models in %s: %s" % (outdir, ", ".join(sorted(dirs))))
        stream_flow(dirs)
        text = offline_flow(dirs)
        punctuation_flow(dirs, text)


if __name__ == "__main__":
    main(sys.argv[1:])
