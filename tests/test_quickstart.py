"""The README's quick-start programs (examples/quickstart_*.py), run as their
own scripts against the engine stand-in: what reaches the engine and what
they print."""
import os
import pathlib
import runpy
import struct
import sys
import wave

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
CHUNK = 9_600  # 600 ms at 16 kHz


def write_wav(path, samples, rate=16_000, channels=1, width=2):
    with wave.open(str(path), "wb") as wav:
        wav.setnchannels(channels)
        wav.setsampwidth(width)
        wav.setframerate(rate)
        wav.writeframes(samples.tobytes())
    return str(path)


def run_program(name, *args, monkeypatch):
    """Runs examples/<name>.py as `python examples/<name>.py args...` would."""
    monkeypatch.setattr(sys, "argv", [str(EXAMPLES / (name + ".py"))] + list(args))
    runpy.run_path(str(EXAMPLES / (name + ".py")), run_name="__main__")


@pytest.fixture
def speech_wav(tmp_path):
    """2.2 s of 16 kHz mono int16: loud, loud, silent, loud (a short last chunk)."""
    t = np.arange(CHUNK * 3 + 2_000) / 16_000
    x = np.round(0.3 * 32767 * np.sin(2 * np.pi * 220 * t)).astype("<i2")
    x[2 * CHUNK:3 * CHUNK] = 0
    return write_wav(tmp_path / "speech.wav", x), x


def test_stream_program_sends_600_ms_chunks_and_prints_the_text(engine, speech_wav, capsys,
                                                                 monkeypatch):
    path, samples = speech_wav
    engine.respond = lambda model, kw: [{"text": "终" if kw["is_final"] else "字"}]
    run_program("quickstart_stream", path, monkeypatch=monkeypatch)

    assert [m.kwargs["model"] for m in engine.built] == ["paraformer-zh-streaming"]
    calls = [dict(kw) for _, kw in engine.calls]
    # The silent third chunk is dropped by the gate; the short last one is final.
    assert [c["input"].size for c in calls] == [CHUNK, CHUNK, 2_000]
    assert [c["is_final"] for c in calls] == [False, False, True]
    np.testing.assert_array_equal(calls[0]["input"], samples[:CHUNK] / 32768.0)
    # One stream: every chunk goes with the same streaming state.
    assert all(c["cache"] is calls[0]["cache"] for c in calls)
    assert capsys.readouterr().out == "字字终\n"


def test_stream_program_takes_a_model_directory(engine, speech_wav, tmp_path, monkeypatch):
    path, _ = speech_wav
    model_dir = tmp_path / "stream"
    model_dir.mkdir()
    run_program("quickstart_stream", path, str(model_dir), monkeypatch=monkeypatch)
    assert engine.built[0].kwargs["model"] == str(model_dir)


@pytest.mark.parametrize("program", ["quickstart_stream", "quickstart_offline"])
@pytest.mark.parametrize("rate, channels, width, said", [
    (44_100, 1, 2, "44100 Hz, 1 channel(s), 16-bit"),
    (16_000, 2, 2, "16000 Hz, 2 channel(s), 16-bit"),
    (16_000, 1, 1, "16000 Hz, 1 channel(s), 8-bit"),
])
def test_programs_refuse_other_wav_formats(engine, tmp_path, monkeypatch, program, rate,
                                           channels, width, said):
    path = write_wav(tmp_path / "other.wav", np.zeros(1_000 * channels * width, np.uint8),
                     rate, channels, width)
    with pytest.raises(SystemExit) as err:
        run_program(program, path, monkeypatch=monkeypatch)
    assert said in str(err.value) and "needs 16000 Hz, 1 channel, 16-bit" in str(err.value)
    assert engine.constructions == []


def write_float_wav(path, samples):
    """A WAV file of 32-bit float samples (format tag 3), which `wave` cannot read."""
    data = samples.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, 1, 16_000, 64_000, 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack(
        "<I", len(data)) + data
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    return str(path)


@pytest.mark.parametrize("program", ["quickstart_stream", "quickstart_offline"])
def test_programs_refuse_a_float_wav_in_one_line(engine, tmp_path, monkeypatch, program):
    path = write_float_wav(tmp_path / "float.wav", np.zeros(1_600))
    with pytest.raises(SystemExit) as err:
        run_program(program, path, monkeypatch=monkeypatch)
    assert str(err.value) == ("%s: not a PCM WAV file (unknown format: 3); needs 16000 Hz, "
                              "1 channel, 16-bit" % path)
    assert engine.constructions == []


def test_offline_program_prints_sentences_by_speaker(engine, speech_wav, tmp_path, capsys,
                                                     monkeypatch):
    path, samples = speech_wav
    model_dir = tmp_path / "models"
    for sub in ("offline", "vad", "punc", "spk"):
        (model_dir / sub).mkdir(parents=True)
    item = {"key": "k", "text": "你好。再见。", "timestamp": [[0, 100], [100, 200], [900, 1000],
                                                          [1000, 1100]],
            "sentence_info": [{"text": "你好。", "start": 0, "end": 200, "spk": 0,
                               "timestamp": [[0, 100], [100, 200]]},
                              {"text": "再见。", "start": 900, "end": 1100, "spk": 1,
                               "timestamp": [[900, 1000], [1000, 1100]]}]}
    engine.respond = lambda model, kw: [item]
    run_program("quickstart_offline", path, str(model_dir), monkeypatch=monkeypatch)

    built = engine.built[0].kwargs
    assert {k: built[k] for k in ("model", "vad_model", "punc_model", "spk_model")} == {
        k: str(model_dir / sub) for k, sub in (("model", "offline"), ("vad_model", "vad"),
                                               ("punc_model", "punc"), ("spk_model", "spk"))}
    (_, kw), = engine.calls
    assert len(dict(kw)["input"]) == samples.size
    assert capsys.readouterr().out.splitlines() == [
        "你好。再见。", "  speaker 0  0-200 ms  你好。", "  speaker 1  900-1100 ms  再见。"]


def test_offline_program_uses_hub_names_without_a_directory(engine, speech_wav, monkeypatch):
    run_program("quickstart_offline", speech_wav[0], monkeypatch=monkeypatch)
    built = engine.built[0].kwargs
    assert (built["model"], built["vad_model"], built["punc_model"], built["spk_model"]) == (
        "paraformer-zh", "fsmn-vad", "ct-punc", "cam++")


@pytest.mark.parametrize("args, text, model", [
    ((), "今天天气很好我们出去走走",
     "iic/punc_ct-transformer_zh-cn-common-vad_realtime-vocab272727"),
    (("我们明天见", "ct-punc"), "我们明天见", "ct-punc"),
])
def test_punctuation_program(engine, capsys, monkeypatch, args, text, model):
    engine.respond = lambda m, kw: [{"text": kw["input"][:2] + "，" + kw["input"][2:] + "。"}]
    run_program("quickstart_punctuation", *args, monkeypatch=monkeypatch)
    assert engine.built[0].kwargs["model"] == model
    assert dict(engine.calls[0][1])["input"] == text
    assert capsys.readouterr().out == text[:2] + "，" + text[2:] + "。\n"
