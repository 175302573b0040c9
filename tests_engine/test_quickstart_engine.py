"""The README's quick-start programs on the real engine and the tiny models:
each prints what the module returns for the same audio or text."""
import pathlib
import runpy
import sys
import wave

import numpy as np
from helpers import conversation, drevant, speech

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
CHUNK = 9_600


def run_program(name, args, monkeypatch, capsys):
    path = str(EXAMPLES / (name + ".py"))
    monkeypatch.setattr(sys, "argv", [path] + list(args))
    runpy.run_path(path, run_name="__main__")
    # The engine prints its version on stdout when it builds a model.
    return "".join(line for line in capsys.readouterr().out.splitlines(keepends=True)
                   if not line.startswith("funasr version:"))


def write_wav(path, x):
    samples = np.round(np.clip(x, -1, 1) * 32767).astype("<i2")
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(1)
        wav.setsampwidth(2)
        wav.setframerate(16_000)
        wav.writeframes(samples.tobytes())
    return str(path), samples


def test_stream_program(model_dirs, tmp_path, monkeypatch, capsys):
    x = speech(2.2, seed=5)
    x[CHUNK:2 * CHUNK] = 0  # a silent chunk, dropped by the gate
    path, samples = write_wav(tmp_path / "speech.wav", x)
    out = run_program("quickstart_stream", [path, model_dirs["stream"]], monkeypatch, capsys)

    drevant.ParaformerStreamASR._model_cache.clear()
    asr = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    chunks = [samples[i:i + CHUNK] for i in range(0, samples.size, CHUNK)]
    texts = [item["text"] for n, c in enumerate(chunks)
             for item in asr.generate(c, is_final=n == len(chunks) - 1)]
    assert texts and out == "".join(texts) + "\n"


def test_offline_program(model_dirs, tmp_path, monkeypatch, capsys):
    path, samples = write_wav(tmp_path / "meeting.wav", conversation(seed=3))
    root = pathlib.Path(model_dirs["offline"]).parent
    out = run_program("quickstart_offline", [path, str(root)], monkeypatch, capsys)

    drevant.ParaformerOfflineASR._model_cache.clear()
    asr = drevant.ParaformerOfflineASR(
        model_path=model_dirs["offline"], vad_model_path=model_dirs["vad"],
        punc_model_path=model_dirs["punc"], spk_model="cam++", spk_model_path=model_dirs["spk"],
        enable_spk=True)
    item, = asr.generate(samples)
    assert item["spk_list"]
    assert out.splitlines() == [item["text"]] + [
        "  speaker %s  %s-%s ms  %s" % (s["spk"], s["start"], s["end"], s["text"])
        for s in item["spk_list"]]


def test_punctuation_program(model_dirs, monkeypatch, capsys):
    text = "今天天气很好我们出去走走"
    out = run_program("quickstart_punctuation", [text, model_dirs["punc"]], monkeypatch, capsys)
    assert out == drevant.PunctuationModel(model=model_dirs["punc"]).generate(text) + "\n"
