"""The offline recognizer's recognition calls: generate (load on demand, the
engine keywords, the repair of every item, speaker segments, the error
wrapping), transcribe, stream_generate and reset.

The sentence timestamp repair is tested on its own elsewhere; most tests
here put a recording stand-in in its place, called through the instance as
generate does."""
import gc
import sys

import numpy as np
import pytest

PREFIX = "FunASR离线识别失败: "
ERROR_LOG = "Error generating offline transcription: "
AUDIO = np.zeros(160, dtype=np.int16)


@pytest.fixture
def O(drevant):
    return drevant.ParaformerOfflineASR


@pytest.fixture
def repaired(O, monkeypatch):
    """Replaces the repair by a stand-in that records each item and marks its
    sentences the way a repair rewrites them (start and end)."""
    seen = []

    def fake_repair(item):
        seen.append(item)
        for sentence in item.get("sentence_info") or []:
            if isinstance(sentence, dict) and "fixed" in sentence:
                sentence["start"], sentence["end"] = sentence["fixed"]

    monkeypatch.setattr(O, "_fix_sentence_timestamps", staticmethod(fake_repair))
    return seen


def keywords(engine):
    return [k for k, _ in engine.calls[-1][1]]


def sent_kwargs(engine):
    return dict(engine.calls[-1][1])


def test_first_generate_loads_and_calls_the_engine(O, drevant, engine, log, repaired, monkeypatch):
    normalized = np.ones(4, dtype=np.float32)
    monkeypatch.setattr(drevant, "normalize_audio", lambda audio: normalized if audio is AUDIO
                        else None)
    items = [{"text": "你好"}]
    engine.respond = items
    inst = O()
    result = inst.generate(AUDIO, is_final=False)
    assert result is items and repaired == items
    assert log.records == [
        ("info", "Loading FunASR offline model: paraformer-zh, v2.0.4, cpu, , , v2.0.4"),
        ("info", "Creating new FunASR offline model: paraformer-zh on cpu"),
        ("info", "FunASR offline model paraformer-zh loaded on cpu"),
        ("info", "Generating transcription with language: zh"),
    ]
    model, kwargs = engine.calls[0]
    assert model is inst.model
    assert kwargs == [("input", normalized), ("is_final", True), ("return_raw_text", True),
                      ("language", "zh")]
    assert "spk_list" not in items[0]


@pytest.mark.parametrize("enable_spk, language, expected", [
    (False, "en", ["input", "is_final", "return_raw_text", "language"]),
    (False, "", ["input", "is_final", "return_raw_text"]),
    (True, "zh", ["input", "is_final", "sentence_timestamp", "language"]),
    (True, "", ["input", "is_final", "sentence_timestamp"]),
])
def test_engine_keywords_follow_mode_and_language(O, engine, log, repaired, enable_spk, language,
                                                  expected):
    inst = O(spk_model="cam++", enable_spk=enable_spk)
    inst.generate(AUDIO, 1, language)
    assert keywords(engine) == expected
    sent = sent_kwargs(engine)
    assert sent["is_final"] is True and sent.get("sentence_timestamp", sent.get("return_raw_text"))
    assert log.records[-1] == ("info", "Generating transcription with language: " + language)


@pytest.mark.parametrize("answer", [[], None, "", 0])
def test_empty_engine_result(O, engine, log, repaired, answer):
    engine.respond = lambda model, kwargs: answer
    inst = O()
    inst.load()
    log.clear()
    first, second = inst.generate(AUDIO), inst.generate(AUDIO)
    assert first == [] and type(first) is list and first is not second
    assert first is not answer
    assert inst.transcribe(AUDIO) == ""
    assert repaired == []
    assert log.records == [("info", "Generating transcription with language: zh")] * 3


def test_speaker_segments_carry_repaired_values(O, engine, log, repaired):
    sentences = [
        {"text": "你好", "start": 900, "end": 990, "spk": 1, "fixed": (0, 400), "extra": "x"},
        {"text": "世界", "start": 1900, "end": 1990, "fixed": (400, 800)},   # no spk
    ]
    item = {"text": "你好世界", "sentence_info": sentences, "spk_list": ["old"]}
    engine.respond = [item]
    result = O(spk_model="cam++", enable_spk=True).generate(AUDIO)
    assert result[0] is item and repaired == [item]
    assert item["spk_list"] == [{"spk": 1, "text": "你好", "start": 0, "end": 400},
                                {"spk": 0, "text": "世界", "start": 400, "end": 800}]
    assert [list(seg) for seg in item["spk_list"]] == [["spk", "text", "start", "end"]] * 2
    assert all(type(seg) is dict and seg is not s for seg, s in zip(item["spk_list"], sentences))
    assert log.records[-1] == ("info", "Speaker segments detected: 2")


def test_segment_defaults_and_reads_through_get(O, engine, repaired):
    class Sentence:
        def __init__(self):
            self.asked = []

        def get(self, key, default=None):
            self.asked.append((key, default))
            return default

    odd = Sentence()
    engine.respond = [{"sentence_info": [odd]}]
    inst = O()
    inst.enable_spk = True   # set by the host without a speaker model
    result = inst.generate(AUDIO)
    assert result[0]["spk_list"] == [{"spk": 0, "text": "", "start": 0, "end": 0}]
    assert odd.asked == [("spk", 0), ("text", ""), ("start", 0), ("end", 0)]


@pytest.mark.parametrize("item, logged", [
    ({"text": "a"}, []),
    ({"text": "a", "sentence_info": []}, []),
    ({"text": "a", "sentence_info": None, "spk_list": [1, 2, 3]},
     ["Speaker segments detected: 3"]),
])
def test_items_without_sentences(O, engine, log, repaired, item, logged):
    before = dict(item)
    engine.respond = [item]
    inst = O(spk_model="cam++", enable_spk=True)
    inst.load()
    log.clear()
    inst.generate(AUDIO)
    assert item == before
    assert log.records[1:] == [("info", m) for m in logged]


def test_every_item_is_repaired_and_shaped(O, engine, log, repaired):
    items = [{"text": "a", "sentence_info": [{"text": "a"}]}, {"text": "b"},
             {"text": "c", "sentence_info": [{"text": "c"}, {"text": "d"}]}]
    engine.respond = items
    O(spk_model="cam++", enable_spk=True).generate(AUDIO)
    assert repaired == items
    assert [len(i.get("spk_list", [])) for i in items] == [1, 0, 2]
    assert log.records[-2:] == [("info", "Speaker segments detected: 1"),
                                ("info", "Speaker segments detected: 2")]


def test_attached_speaker_model_without_speaker_mode(O, engine, repaired):
    item = {"text": "a", "sentence_info": [{"text": "a", "spk": 3}]}
    engine.respond = [item]
    inst = O(spk_model_path="m/spk", enable_spk=True)
    assert inst.enable_spk is False
    inst.generate(AUDIO)
    assert "return_raw_text" in keywords(engine) and "spk_list" not in item


def test_speaker_mode_is_read_again_after_the_engine_call(O, engine, repaired):
    inst = O()
    item = {"text": "a", "sentence_info": [{"text": "a"}]}

    def answer(model, kwargs):
        inst.enable_spk = True
        return [item]

    engine.respond = answer
    inst.generate(AUDIO)
    assert "return_raw_text" in keywords(engine)
    assert item["spk_list"] == [{"spk": 0, "text": "a", "start": 0, "end": 0}]


class EngineError(Exception):
    pass


def raise_(exc):
    raise exc


@pytest.mark.parametrize("where, cause_type, text", [
    ("engine", EngineError, "engine exploded"),
    ("normalize", ValueError, "bad audio"),
    ("repair", KeyError, "'sentence_info'"),
    ("sentence", AttributeError, "'int' object has no attribute 'get'"),
    ("result", TypeError, "ParaformerOfflineASR.generate() must return list, not dict"),
])
def test_failures_become_runtime_errors(O, drevant, engine, log, repaired, monkeypatch, where,
                                        cause_type, text):
    engine.respond = [{"text": "a", "sentence_info": [{"text": "a"}]}]
    if where == "engine":
        engine.respond = lambda model, kwargs: raise_(EngineError("engine exploded"))
    elif where == "normalize":
        monkeypatch.setattr(drevant, "normalize_audio", lambda a: raise_(ValueError("bad audio")))
    elif where == "repair":
        monkeypatch.setattr(O, "_fix_sentence_timestamps",
                            staticmethod(lambda item: raise_(KeyError("sentence_info"))))
    elif where == "sentence":
        engine.respond = [{"sentence_info": [7]}]
    else:
        engine.respond = {"text": "a"}
    inst = O(spk_model="cam++", enable_spk=True)
    with pytest.raises(RuntimeError) as info:
        inst.generate(AUDIO)
    err = info.value
    assert str(err) == PREFIX + text
    assert type(err.__cause__) is cause_type and str(err.__cause__) == text
    assert err.__context__ is err.__cause__
    assert log.messages("error") == [ERROR_LOG + text]
    if where == "result":
        assert repaired == []   # a non-list answer is neither repaired nor shaped


def test_item_that_is_not_a_dict_is_refused_by_the_repair(O, engine, log):
    engine.respond = [["not", "a", "dict"]]
    with pytest.raises(RuntimeError, match="^" + PREFIX) as info:
        O().generate(AUDIO)
    assert isinstance(info.value.__cause__, TypeError)
    assert log.messages("error") == [ERROR_LOG + str(info.value.__cause__)]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(O, engine, log, repaired, exc):
    engine.respond = lambda model, kwargs: raise_(exc())
    with pytest.raises(exc):
        O().generate(AUDIO)
    assert log.messages("error") == []


def test_failing_error_log_propagates(O, drevant, engine, monkeypatch):
    class Logger:
        def info(self, msg):
            pass

        def error(self, msg):
            raise OSError("log disk full")

    monkeypatch.setattr(drevant, "logger", Logger())
    engine.respond = lambda model, kwargs: raise_(EngineError("engine exploded"))
    with pytest.raises(OSError, match="log disk full") as info:
        O().generate(AUDIO)
    assert isinstance(info.value.__context__, EngineError)


def test_set_up_failures_are_not_wrapped(O, engine, log):
    engine.on_construct = lambda kwargs: raise_(EngineError("no weights"))
    with pytest.raises(EngineError, match="no weights"):
        O().generate(AUDIO)
    inst = O()
    inst.device = None
    with pytest.raises(TypeError, match="'device' must be str"):
        inst.generate(AUDIO)
    assert log.messages("error") == [] and engine.calls == []


def test_stale_configuration_reloads_before_recognising(O, engine, log, repaired):
    inst = O()
    inst.generate(AUDIO)
    first = inst.model
    log.clear()
    inst.generate(AUDIO)   # unchanged: no load
    assert log.records == [("info", "Generating transcription with language: zh")]
    inst.vad_model = "vad"
    inst.generate(AUDIO)
    assert inst.model is not first and engine.calls[-1][0] is inst.model
    assert log.records[1] == ("info", "Reloading FunASR offline model due to config change: "
                                      "spk_model=")


def test_no_engine_model_after_load_gives_an_empty_list(O, engine, log):
    class NoModel(O):
        def load(self):
            pass

    assert NoModel().generate(AUDIO) == []
    assert engine.calls == [] and log.records == []


def test_lists_changing_during_iteration(O, engine, monkeypatch):
    """The result list shrinks under the repair, a sentence list under the
    shaping: iteration follows the lists as they are, as a for loop does."""
    sentences = []

    class Clearing(dict):
        def get(self, key, default=None):
            sentences.clear()
            return super().get(key, default)

    sentences += [Clearing(text="a", spk=2), {"text": "b"}]
    result = [{"text": "x", "sentence_info": sentences}, {"text": "y"}, {"text": "z"}]
    seen = []

    def repair(item):
        seen.append(item["text"])
        del result[-1]

    monkeypatch.setattr(O, "_fix_sentence_timestamps", staticmethod(repair))
    engine.respond = lambda model, kwargs: result
    out = O(spk_model="cam++", enable_spk=True).generate(AUDIO)
    assert out is result and seen == ["x", "y"] and len(result) == 1
    assert result[0]["spk_list"] == [{"spk": 2, "text": "a", "start": 0, "end": 0}]


def test_list_subclass_result_fails_the_return_test(O, engine, log, repaired):
    class Items(list):
        pass

    engine.respond = lambda model, kwargs: Items([{"text": "x"}])
    with pytest.raises(RuntimeError, match="must return list, not Items"):
        O().generate(AUDIO)
    assert len(repaired) == 1   # repaired in place before the test


def test_transcribe_returns_the_first_items_text(O, engine, repaired):
    inst = O()
    engine.respond = [{"text": "第一"}, {"text": "第二"}]
    assert inst.transcribe(AUDIO) == "第一"
    engine.respond = [{"key": "no text"}]
    assert inst.transcribe(AUDIO) == ""
    engine.respond = [{"text": None}]
    assert inst.transcribe(AUDIO) is None
    engine.respond = [{"text": 5}]
    with pytest.raises(TypeError, match=r"transcribe\(\) must return str, not int"):
        inst.transcribe(AUDIO)


@pytest.mark.parametrize("method", ["transcribe", "stream_generate"])
def test_wrappers_call_generate_through_the_instance(O, method):
    calls = []

    class Patched(O):
        def generate(self, *args, **kwargs):
            calls.append((args, kwargs))
            return [{"text": "t"}]

    out = getattr(Patched(), method)(AUDIO, "yes", language="en")
    assert calls == [((AUDIO,), {"is_final": True, "language": "en"})]
    assert out == ("t" if method == "transcribe" else [{"text": "t"}])


@pytest.mark.parametrize("method", ["transcribe", "stream_generate"])
def test_wrappers_let_runtime_errors_through(O, engine, log, repaired, method):
    engine.respond = lambda model, kwargs: raise_(EngineError("engine exploded"))
    with pytest.raises(RuntimeError, match="^" + PREFIX + "engine exploded$"):
        getattr(O(), method)(AUDIO)


def test_stream_generate_return_test(O):
    class Patched(O):
        def generate(self, *args, **kwargs):
            return {"text": "t"}

    with pytest.raises(TypeError, match=r"stream_generate\(\) must return list, not dict"):
        Patched().stream_generate(AUDIO)


def test_stream_generate_recognises_each_call_alone(O, engine, repaired):
    engine.respond = lambda model, kwargs: [{"text": "x"}]
    inst = O()
    assert inst.stream_generate(AUDIO, False) == [{"text": "x"}]
    assert inst.stream_generate(AUDIO, True, "en") == [{"text": "x"}]
    assert [dict(kw)["is_final"] for _, kw in engine.calls] == [True, True]


def test_reset_changes_nothing(O, engine, repaired):
    inst = O()
    inst.generate(AUDIO)
    state = dict(vars(inst))
    assert inst.reset() is None
    assert vars(inst) == state
    inst.generate(AUDIO)
    assert len(engine.constructions) == 1 and len(engine.calls) == 2


def test_repeated_recognition_does_not_leak(O, engine, log, monkeypatch):
    monkeypatch.setattr(O, "_fix_sentence_timestamps", staticmethod(lambda item: None))
    inst = O(spk_model="cam++", enable_spk=True)

    def answer(model, kwargs):
        return [{"text": "ab", "sentence_info": [{"text": "a", "spk": 1}, {"text": "b"}]}]

    for _ in range(100):
        engine.respond = answer
        inst.generate(AUDIO)
    # Each engine error is a cycle (its traceback holds the frame that raised
    # it): collected garbage is no leak.
    gc.collect()
    before = sys.getallocatedblocks()
    for i in range(2000):
        engine.respond = answer if i % 3 else (lambda m, k: raise_(EngineError("x")))
        try:
            inst.transcribe(AUDIO, language="" if i % 2 else "zh")
        except RuntimeError:
            pass
        log.clear()
        engine.calls.clear()
    gc.collect()
    assert sys.getallocatedblocks() - before < 200
