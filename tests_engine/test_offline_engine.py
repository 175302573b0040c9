"""ParaformerOfflineASR on the real offline engine with voice-activity,
punctuation and speaker models: results equal a direct engine call with the
arguments the recognizer must pass, on an identical model, after the
sentence repair (the plain-Python yardstick of the stand-in tests)."""
import pathlib
import sys

import numpy as np
import pytest

from helpers import (QuietLog, assert_same, conversation, direct_offline, drevant, funasr,
                     normalize_audio, unshared_copy, without_keys)

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import reference_repair  # noqa: E402


@pytest.fixture(scope="module")
def audio():
    """Three voiced turns with silences between them, as int16 (which the
    host's normalize_audio converts: offline models refuse int16)."""
    return np.round(conversation(seed=3) * 20000).astype(np.int16)


def repaired(result):
    """The engine's result as the recognizer must return it: sentences
    repaired against word timestamps that nothing has written."""
    out = []
    for item in result:
        item = unshared_copy(item)
        reference_repair.fix_sentence_timestamps(item, QuietLog())
        out.append(item)
    return out


def segments(item):
    return [{"spk": s.get("spk", 0), "text": s.get("text", ""), "start": s.get("start", 0),
             "end": s.get("end", 0)} for s in item["sentence_info"]]


@pytest.mark.parametrize("subs", [(), ("vad", "punc")], ids=["plain", "vad+punc"])
def test_plain_mode_matches_the_engine(model_dirs, audio, subs):
    paths = {"%s_model_path" % k: model_dirs[k] for k in subs}
    asr = drevant.ParaformerOfflineASR(model_path=model_dirs["offline"], **paths)
    direct = direct_offline(model_dirs["offline"], **{"%s_model" % k: model_dirs[k] for k in subs})
    got = asr.generate(audio, language="zh")
    want = direct.generate(input=normalize_audio(audio), is_final=True, return_raw_text=True,
                           language="zh")
    assert want and want[0]["text"], "the tiny models recognised nothing"
    assert_same(without_keys(got), without_keys(repaired(want)), "the plain-mode result")
    assert all("spk_list" not in item for item in got)


@pytest.fixture
def speaker_run(model_dirs, audio):
    """(recognizer's result, engine's result) in speaker mode."""
    asr = drevant.ParaformerOfflineASR(
        model_path=model_dirs["offline"], vad_model_path=model_dirs["vad"],
        punc_model_path=model_dirs["punc"], spk_model="cam++", spk_model_path=model_dirs["spk"],
        enable_spk=True)
    direct = direct_offline(model_dirs["offline"], vad_model=model_dirs["vad"],
                            punc_model=model_dirs["punc"], spk_model=model_dirs["spk"])
    got = asr.generate(audio, language="zh")
    want = direct.generate(input=normalize_audio(audio), is_final=True, sentence_timestamp=True,
                           language="zh")
    return got, want


def test_speaker_segments_carry_the_repaired_sentences(speaker_run):
    got, want = speaker_run
    assert len(got) == len(want) == 1
    ours, engine = got[0], want[0]
    assert set(ours) == set(engine) | {"spk_list"}
    assert ours["text"] == engine["text"]
    assert [(s["text"], s["spk"]) for s in ours["sentence_info"]] == \
        [(s["text"], s["spk"]) for s in engine["sentence_info"]]
    moved = [i for i, (a, b) in enumerate(zip(ours["sentence_info"], engine["sentence_info"]))
             if (a["start"], a["end"]) != (b["start"], b["end"])]
    assert moved, "the repair changed no sentence: the check below would show nothing"
    assert ours["spk_list"] == segments(ours), \
        "spk_list does not hold the sentences as the repair left them"


def test_speaker_mode_keeps_the_engines_word_timestamps(speaker_run):
    got, want = speaker_run
    assert_same(got[0]["timestamp"], want[0]["timestamp"], "the word-level timestamps")
    expected = repaired(want)[0]
    assert_same(got[0]["sentence_info"], expected["sentence_info"], "the repaired sentences")
    assert got[0]["spk_list"] == segments(expected)


def test_load_then_reload_after_a_configuration_change(model_dirs, audio):
    asr = drevant.ParaformerOfflineASR(model_path=model_dirs["offline"],
                                       vad_model_path=model_dirs["vad"],
                                       punc_model_path=model_dirs["punc"])
    asr.load()
    first = asr.model
    assert isinstance(first, funasr.AutoModel) and first.punc_model is not None

    asr.punc_model_path = ""  # no punctuation model from now on
    got = asr.generate(audio)
    assert asr.model is not first and asr.model.punc_model is None
    direct = direct_offline(model_dirs["offline"], vad_model=model_dirs["vad"])
    want = direct.generate(input=normalize_audio(audio), is_final=True, return_raw_text=True,
                           language="zh")
    assert_same(without_keys(got), without_keys(repaired(want)), "the result after the reload")

    asr.punc_model_path = model_dirs["punc"]
    asr.generate(audio)
    assert asr.model is first, "the first configuration's engine model was not reused"
