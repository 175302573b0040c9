"""PunctuationModel: lazy loading through the class cache, the threshold by
text length, the full stop added to text the engine left alone, and the
fallback to the input text on every recognition error."""

import pytest

DEFAULT_MODEL = "iic/punc_ct-transformer_zh-cn-common-vad_realtime-vocab272727"
DEFAULT_KEY = DEFAULT_MODEL + "_v2.0.4_cpu"


def echo(model, kwargs):
    """An engine that hands the input back as it came."""
    return [{"text": kwargs["input"]}]


def error_text(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the text of whatever it raises
        return str(e)
    raise AssertionError("expected an error")


@pytest.fixture
def punc(drevant, engine, log):
    """A loaded instance; the log and the engine's records start empty."""
    p = drevant.PunctuationModel()
    p.load()
    log.clear()
    engine.constructions.clear()
    return p


# ---------------------------------------------------------------------------
# Construction and loading


def test_constructor_sets_configuration_in_order_and_loads_nothing(drevant, engine, log):
    seen = []

    class Watched(drevant.PunctuationModel):
        def __setattr__(self, name, value):
            seen.append((name, value))
            super().__setattr__(name, value)

    Watched("m", "r1", "cuda")
    assert seen == [("model_name", "m"), ("revision", "r1"), ("device", "cuda"), ("model", None)]
    p = drevant.PunctuationModel()
    assert (p.model_name, p.revision, p.device, p.model) == (DEFAULT_MODEL, "v2.0.4", "cpu", None)
    assert engine.constructions == [] and log.records == []


def test_load_constructs_caches_and_logs(drevant, engine, log):
    p = drevant.PunctuationModel(device="cuda")
    assert p.load() is None
    assert engine.constructions == [[
        ("model", DEFAULT_MODEL), ("model_revision", "v2.0.4"),
        ("device", "cuda"), ("disable_update", True)]]
    assert p.model is engine.built[0]
    assert drevant.PunctuationModel._model_cache == {DEFAULT_MODEL + "_v2.0.4_cuda": p.model}
    assert log.records == [
        ("info", "Loading punctuation model: " + DEFAULT_MODEL),
        ("info", "Punctuation model loaded")]
    # Loaded already: nothing happens.
    p.load()
    assert len(engine.constructions) == 1 and len(log.records) == 2


def test_instances_share_the_engine_model_and_second_load_logs_nothing(drevant, engine, log):
    first, second = drevant.PunctuationModel(), drevant.PunctuationModel()
    first.load()
    log.clear()
    second.load()
    assert second.model is first.model
    assert len(engine.built) == 1
    assert log.records == []
    drevant.PunctuationModel(revision="v9").load()
    assert len(engine.built) == 2
    assert set(drevant.PunctuationModel._model_cache) == {DEFAULT_KEY, DEFAULT_MODEL + "_v9_cpu"}


def test_key_and_log_render_values_with_str(drevant, engine, log):
    p = drevant.PunctuationModel()
    p.model_name, p.device = 42, 7.5
    p.load()
    assert list(drevant.PunctuationModel._model_cache) == ["42_v2.0.4_7.5"]
    assert log.messages("info")[0] == "Loading punctuation model: 42"
    assert engine.constructions[0][0] == ("model", 42)


def test_lock_and_cache_are_looked_up_through_the_instance(drevant, engine):
    events = []

    class TracingLock:
        def acquire(self):
            events.append("acquire")
            return True

        def release(self):
            events.append("release")

        __enter__ = acquire

        def __exit__(self, *exc):
            self.release()

    own_cache = {}
    p = drevant.PunctuationModel()
    p._cache_lock, p._model_cache = TracingLock(), own_cache
    engine.on_construct = lambda kw: events.append("construct")
    p.load()
    assert events == ["acquire", "construct", "release"]
    assert own_cache == {DEFAULT_KEY: p.model}
    assert drevant.PunctuationModel._model_cache == {}


@pytest.mark.parametrize("error", [ValueError("no weights"), KeyboardInterrupt()])
@pytest.mark.parametrize("how", ["load", "generate"])
def test_construction_failure_propagates_and_leaves_nothing(drevant, engine, log, how, error):
    def fail(kw):
        raise error

    engine.on_construct = fail
    p = drevant.PunctuationModel()
    with pytest.raises(type(error)) as info:
        p.load() if how == "load" else p.generate("你好")
    assert info.value is error
    assert p.model is None
    assert drevant.PunctuationModel._model_cache == {}
    assert not drevant.PunctuationModel._cache_lock.locked()
    assert log.records == [("info", "Loading punctuation model: " + DEFAULT_MODEL)]
    assert engine.calls == []
    # The next attempt tries again.
    engine.on_construct = None
    engine.respond = echo
    assert p.generate("你好") == "你好。"
    assert p.model is engine.built[0]


# ---------------------------------------------------------------------------
# Arguments


@pytest.mark.parametrize("args, kwargs, param", [
    ((None,), {}, "text"),
    (("abc",), {"language": None}, "language"),
    ((), {"text": b"abc"}, "text"),
])
def test_wrong_argument_types_rejected_before_loading(drevant, engine, args, kwargs, param):
    p = drevant.PunctuationModel()
    with pytest.raises(TypeError, match=param) as info:
        p.generate(*args, **kwargs)
    assert "str" in str(info.value)
    assert engine.constructions == [] and p.model is None


def test_empty_text_loads_but_calls_no_engine(drevant, engine, log):
    p = drevant.PunctuationModel()
    assert p.generate("") == ""
    assert p.model is engine.built[0]
    assert engine.calls == []


def test_language_is_checked_but_unused(punc, engine):
    engine.respond = echo
    assert punc.generate("abc", "en") == punc.generate("abc") == punc.generate("abc", language="")
    assert [kw for _, kw in engine.calls] == [[("input", "abc"), ("punc_threshold", 0.1)]] * 3


# ---------------------------------------------------------------------------
# The engine call


@pytest.mark.parametrize("text, threshold", [
    ("a", 0.1),
    ("x" * 9, 0.1),
    ("x" * 10, 0.2),
    ("字" * 19, 0.2),
    ("字" * 20, 0.3),
    ("x" * 29, 0.3),
    ("x" * 30, 0.5),
    ("x" * 1000, 0.5),
    # Counted in code points, not UTF-16 units or bytes.
    ("\U0001F600" * 9, 0.1),
    ("\U0001F600" * 10, 0.2),
    ("\U00020000" * 29, 0.3),
    ("\U00020000" * 30, 0.5),
])
def test_threshold_by_length(punc, engine, text, threshold):
    engine.respond = [{"text": "done"}]
    assert punc.generate(text) == "done"
    model, kwargs = engine.calls[0]
    assert model is punc.model
    assert kwargs == [("input", text), ("punc_threshold", threshold)]
    assert type(kwargs[1][1]) is float


@pytest.mark.parametrize("text, expected", [
    ("今天天气很好", "今天天气很好。"),
    ("今天，天气很好", "今天，天气很好"),
    ("天气很好。", "天气很好。"),
    ("真的！好", "真的！好"),
    ("真的？好", "真的？好"),
    # Full-width colon and semicolon and the ideographic comma are not marks.
    ("注意：天气很好", "注意：天气很好。"),
    ("一；二", "一；二。"),
    ("苹果、香蕉", "苹果、香蕉。"),
    ("hello world", "hello world。"),
    ("caf\xe9 au lait", "caf\xe9 au lait。"),
    ("\U0001F600\U0001F600", "\U0001F600\U0001F600。"),
    ("\U0001F600，\U0001F600", "\U0001F600，\U0001F600"),
] + [("a%sb" % m, "a%sb" % m) for m in ",.!?;:"]
  + [("\U0001F600" + m, "\U0001F600" + m) for m in ",.!?;:"])
def test_unchanged_text_gains_full_stop_unless_marked(punc, engine, log, text, expected):
    engine.respond = echo
    assert punc.generate(text) == expected
    assert log.records == []


def test_unchanged_is_decided_by_value(punc, engine):
    engine.respond = lambda m, kw: [{"text": "".join(list(kw["input"]))}]
    assert punc.generate("你好") == "你好。"


def test_engine_text_that_differs_is_returned_as_given(punc, engine):
    engine.respond = [{"text": "今天，天气很好"}]
    assert punc.generate("今天天气很好") == "今天，天气很好"
    engine.respond = [{"text": "别的"}, {"text": "ignored"}]
    assert punc.generate("今天天气很好") == "别的"


class Seq:
    """A sequence that is not a list: only __len__ and __getitem__."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class Getter:
    def __init__(self):
        self.asked = []

    def get(self, key, default):
        self.asked.append((key, default))
        return "from getter"


def test_result_is_indexed_generically_and_element_get_is_called(punc, engine):
    engine.respond = {0: {"text": "mapping"}}
    assert punc.generate("abc") == "mapping"
    engine.respond = Seq({"text": "sequence"})
    assert punc.generate("abc") == "sequence"
    g = Getter()
    engine.respond = [g]
    assert punc.generate("abc") == "from getter"
    assert g.asked == [("text", "abc")]
    # Subclasses of list and dict keep their own indexing and get.
    engine.respond = RenamingList([{"text": "list item"}])
    assert punc.generate("abc") == "renamed"
    engine.respond = [LoudDict(text="quiet")]
    assert punc.generate("abc") == "QUIET"


class RenamingList(list):
    def __getitem__(self, i):
        return {"text": "renamed"}


class LoudDict(dict):
    def get(self, key, default=None):
        return dict.get(self, key, default).upper()


class Falsy:
    """Truth value false but a length of 1: the truth test comes first."""

    def __bool__(self):
        return False

    def __len__(self):
        return 1


@pytest.mark.parametrize("result", [None, [], (), "", Falsy(), Seq()])
def test_empty_or_false_result_returns_text_silently(punc, engine, log, result):
    engine.respond = lambda m, kw: result
    assert punc.generate("你好") == "你好"
    assert log.records == []


class StrSub(str):
    pass


@pytest.mark.parametrize("first, text, expected", [
    ({}, "你好", "你好。"),
    ({"other": "x"}, "你好，世界", "你好，世界"),
    ({"text": None}, "你好", None),
    # Equal to the input and unmarked: the full stop makes an exact str.
    ({"text": StrSub("你好")}, "你好", "你好。"),
])
def test_text_entry_shapes(punc, engine, log, first, text, expected):
    engine.respond = [first]
    assert punc.generate(text) == expected
    assert log.records == []


@pytest.mark.parametrize("value", [5, b"bytes", ["x"], StrSub("你好，"), StrSub("其他")])
def test_text_entry_of_wrong_type_is_logged_and_input_returned(punc, engine, log, value):
    engine.respond = [{"text": value}]
    assert punc.generate("你好，") == "你好，"
    assert log.records == [(
        "error", "Error adding punctuation: PunctuationModel.generate() must return str, not "
        + type(value).__name__)]


class NoLen:
    def __bool__(self):
        return True


class BadGet:
    def get(self, key, default):
        raise LookupError("no text here")


def raising(error):
    def respond(model, kwargs):
        raise error
    return respond


@pytest.mark.parametrize("respond, message", [
    (raising(ValueError("engine down")), "engine down"),
    (raising(RuntimeError()), ""),
    (lambda m, kw: NoLen(), error_text(lambda: len(NoLen()))),
    (lambda m, kw: {1}, error_text(lambda: set([1])[0])),
    (lambda m, kw: {"text": "x"}, "0"),
    (lambda m, kw: [("text",)], error_text(lambda: ("text",).get)),
    (lambda m, kw: [BadGet()], "no text here"),
])
def test_engine_errors_are_logged_and_input_returned(punc, engine, log, respond, message):
    engine.respond = respond
    assert punc.generate("天气") == "天气"
    assert log.records == [("error", "Error adding punctuation: " + message)]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_non_exceptions_pass_through(punc, engine, log, error):
    engine.respond = raising(error("stop"))
    with pytest.raises(error):
        punc.generate("天气")
    assert log.records == []


def test_model_still_missing_after_load(drevant, engine, log):
    class NeverLoads(drevant.PunctuationModel):
        def load(self):
            self.calls = getattr(self, "calls", 0) + 1

    p = NeverLoads()
    assert p.generate("天气") == "天气"
    assert p.calls == 1
    assert log.records == [("error", "Punctuation model is not loaded")]
    assert engine.calls == []


def test_failing_error_log_keeps_the_caught_error_as_context(punc, engine, drevant, monkeypatch):
    class BrokenLogger:
        def error(self, msg):
            raise OSError("log disk full")

    monkeypatch.setattr(drevant, "logger", BrokenLogger())
    cause = ValueError("engine down")
    engine.respond = raising(cause)
    with pytest.raises(OSError) as info:
        punc.generate("天气")
    assert info.value.__context__ is cause
