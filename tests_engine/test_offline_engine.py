"""ParaformerOfflineASR on the real offline engine with voice-activity,
punctuation and speaker models: results equal a direct engine call with the
arguments the recognizer must pass, on an identical model, after the
sentence repair (the plain-Python yardstick of the stand-in tests)."""
import pathlib
import sys

import numpy as np
import pytest

from helpers import (LogRecorder, assert_same, conversation, direct_offline, drevant, funasr,
                     normalize_audio, unshared_copy, without_keys)

import reference_repair  # noqa: E402  (tests/, on the path through helpers)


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
        reference_repair.fix_sentence_timestamps(item, LogRecorder())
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


class Shifted:
    """The engine model with its sentence times shifted, as a merged
    long-audio result can have them, so that the repair moves them back."""

    def __init__(self, model):
        self.model = model

    def generate(self, **kwargs):
        result = self.model.generate(**kwargs)
        for item in result:
            for sent in item.get("sentence_info", []):
                sent["start"], sent["end"] = sent["start"] + 30000, sent["end"] + 30000
        return result


def test_speaker_segments_carry_the_repaired_sentences(model_dirs, audio):
    asr = drevant.ParaformerOfflineASR(
        model_path=model_dirs["offline"], vad_model_path=model_dirs["vad"],
        punc_model_path=model_dirs["punc"], spk_model="cam++", spk_model_path=model_dirs["spk"],
        enable_spk=True)
    asr.load()
    asr.model = Shifted(asr.model)
    got = asr.generate(audio, language="zh")
    want = asr.model.generate(input=normalize_audio(audio), is_final=True,
                              sentence_timestamp=True, language="zh")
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


# ---------------------------------------------------------------------------
# English words in the repair

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))
import engine_demo  # noqa: E402


def first_unfound(item):
    """The index of the first sentence of item that no pass of the repair
    finds (None when every one is found), by the plain-Python repair."""
    class Seen(dict):
        def get(self, key, default=None):
            if key == "text":
                seen.append(self)
            return dict.get(self, key, default)

    class Log(LogRecorder):
        def debug(self, msg):
            if msg.startswith("Could not find sentence") and not missed:
                missed.append(len(seen) - 1)

    seen, missed = [], []
    item = unshared_copy(item)
    item["sentence_info"] = [Seen(s) for s in item["sentence_info"]]
    reference_repair.fix_sentence_timestamps(item, Log())
    return missed[0] if missed else None


def test_demo_speaker_mode_keeps_the_engines_sentence_times(model_dirs):
    # The demonstration's offline flow: the engine's own sentence times are
    # right and in order; the repair keeps each one it can find.
    asr = drevant.ParaformerOfflineASR(
        model_path=model_dirs["offline"], vad_model_path=model_dirs["vad"],
        punc_model_path=model_dirs["punc"], spk_model="cam++", spk_model_path=model_dirs["spk"],
        enable_spk=True)
    direct = direct_offline(model_dirs["offline"], vad_model=model_dirs["vad"],
                            punc_model=model_dirs["punc"], spk_model=model_dirs["spk"])
    v = engine_demo.voiced
    audio = np.concatenate([v(1.5, 2), np.zeros(16000), v(1.2, 3, 0.5), np.zeros(16000),
                            v(1.0, 4)]).astype(np.float32)
    got = asr.generate(audio, language="zh")
    want = direct.generate(input=normalize_audio(audio), is_final=True, sentence_timestamp=True,
                           language="zh")
    engine = want[0]["sentence_info"]
    assert any(c.isascii() and c.isalpha() for c in want[0]["text"]), "no English words"
    first = first_unfound(want[0])
    assert first is None or first >= 18, first
    kept = engine[:first]
    assert [(s["start"], s["end"]) for s in got[0]["sentence_info"][:len(kept)]] == \
        [(s["start"], s["end"]) for s in kept]


def engine_item():
    """An item as the engine builds one from tokens with English pieces, with
    its own sentence_postprocess and timestamp_sentence: words and their
    timestamps, then sentences split at the punctuation. The item's text is
    spaced as the punctuation model writes it (no space between a word and
    a CJK character), the sentences as timestamp_sentence writes them."""
    from funasr.utils.postprocess_utils import sentence_postprocess
    from funasr.utils.timestamp_tools import timestamp_sentence

    tokens = ["我", "们", "用", "py@@", "thon", "写", "代", "码", "今", "天", "hel@@", "lo",
              "world", "很", "好", "A@@", "B@@", "C", "好"]
    per_token = [[100 * i + 30, 100 * i + 90] for i in range(len(tokens))]
    spaced, word_ts, words = sentence_postprocess(tokens, per_token)
    assert "python" in words and "hello" in words
    punc = [3 if w in ("码", "好") else 1 for w in words]
    sentences = timestamp_sentence(punc, word_ts, spaced)
    text = ""
    for w, p in zip(words, punc):
        ascii_word = w.isascii()
        if ascii_word and text and text[-1].isascii() and text[-1].isalpha():
            text += " "
        text += w + ("。" if p == 3 else "")
    return {"key": "k", "text": text, "timestamp": word_ts, "sentence_info": sentences}


def test_english_pieces_get_their_sentences_true_times():
    item = engine_item()
    truth = [(s["start"], s["end"]) for s in item["sentence_info"]]
    words = [list(p) for p in item["timestamp"]]
    assert len(truth) == 3 and " " in item["sentence_info"][0]["text"]
    assert " " not in item["text"].replace("hello world", "")
    # Sentence boundaries wrong as a merged long-audio result has them.
    for s in item["sentence_info"]:
        s["start"], s["end"] = s["start"] + 30000, s["end"] + 30000
    drevant.ParaformerOfflineASR._fix_sentence_timestamps(item)
    assert [(s["start"], s["end"]) for s in item["sentence_info"]] == truth
    assert item["timestamp"] == words
