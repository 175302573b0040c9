"""The streaming recognizer's set-up: constructor, the class cache of engine
models under its lock, _get_or_create_model, load() and is_loaded."""
import threading

import pytest

from engine_calls import when_main_waits

DEFAULT_KEY = "paraformer-zh-streaming_v2.0.4_cpu"


def construction_keywords(actual, revision="v2.0.4", device="cpu"):
    return [("model", actual), ("model_revision", revision), ("device", device),
            ("disable_update", True), ("log_level", "info")]


def test_two_default_instances_share_one_engine_model(drevant, engine, log):
    S = drevant.ParaformerStreamASR
    a, b = S(), S()
    assert a.model is b.model and a.model is engine.built[0]
    assert list(S._model_cache) == [DEFAULT_KEY]
    assert engine.constructions == [construction_keywords("paraformer-zh-streaming")]
    assert log.records == [
        ("info", "Creating new FunASR model: paraformer-zh-streaming on cpu"),
        ("info", "FunASR model paraformer-zh-streaming loaded on cpu"),
    ]
    assert a.cache == {} and b.cache == {} and a.cache is not b.cache
    assert a.is_loaded is True


@pytest.mark.parametrize("kwargs, key, actual, device", [
    ({"device": "cuda"}, "paraformer-zh-streaming_v2.0.4_cuda", "paraformer-zh-streaming", "cuda"),
    ({"model": "m2", "revision": "r9", "device": "npu"}, "m2_r9_npu", "m2", "npu"),
    ({"model_path": "models/p"}, "models/p_v2.0.4_cpu", "models/p", "cpu"),
    ({"model": "m2", "model_path": "models/p"}, "models/p_v2.0.4_cpu", "models/p", "cpu"),
    ({"model": "", "revision": "", "device": ""}, DEFAULT_KEY, "paraformer-zh-streaming", "cpu"),
])
def test_constructor_acquires_with_its_configuration(drevant, engine, log, kwargs, key, actual,
                                                     device):
    S = drevant.ParaformerStreamASR
    inst = S(**kwargs)
    revision = kwargs.get("revision") or "v2.0.4"
    assert list(S._model_cache) == [key]
    assert S._model_cache[key] is inst.model
    assert engine.constructions == [construction_keywords(actual, revision, device)]
    assert log.records == [("info", "Creating new FunASR model: %s on %s" % (actual, device)),
                           ("info", "FunASR model %s loaded on %s" % (actual, device))]


def test_base_constructor_receives_keywords_in_order(drevant, monkeypatch):
    seen = []
    original = drevant.BaseASR.__init__

    def spy(self, *args, **kwargs):
        seen.append((args, list(kwargs.items())))
        original(self, *args, **kwargs)

    monkeypatch.setattr(drevant.BaseASR, "__init__", spy)
    inst = drevant.ParaformerStreamASR("m", "", "r", "d", language="en")
    assert seen == [((), [("model", "m"), ("revision", "r"), ("device", "d"),
                          ("model_type", "paraformer_funasr"), ("language", "en")])]
    assert (inst.model_name, inst.revision, inst.device, inst.language) == ("m", "r", "d", "en")


def test_model_type_is_read_at_each_construction(drevant, monkeypatch):
    monkeypatch.setattr(drevant.ModelType, "PARAFORMER_FUNASR", "changed")
    assert drevant.ParaformerStreamASR().model_type == "changed"


def test_attributes_are_set_in_order_through_setattr(drevant):
    order = []

    class Recording(drevant.ParaformerStreamASR):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    chunk = [1, 2, 3]
    inst = Recording(chunk_size=chunk, hotwords="  alpha \t beta\n\n", language="en",
                     disable_update=0, model_path="")
    base = ["model_name", "revision", "device", "model_type", "language", "model", "_is_loaded"]
    assert order == base + ["chunk_size", "encoder_chunk_look_back", "decoder_chunk_look_back",
                            "hotwords", "language", "disable_update", "model_path", "cache",
                            "model"]
    assert inst.chunk_size is chunk
    assert inst.hotwords == ["alpha", "beta"]
    assert inst.disable_update is False
    assert inst.cache == {}


@pytest.mark.parametrize("hotwords, words", [
    ("", []), ("   ", []), ("one", ["one"]), (" a  b\u3000c\t", ["a", "b", "c"]),
])
def test_hotwords_split_at_white_space(drevant, hotwords, words):
    assert drevant.ParaformerStreamASR(hotwords=hotwords).hotwords == words


def test_get_or_create_model_defaults_and_sharing(drevant, engine, log):
    S = drevant.ParaformerStreamASR
    first = S._get_or_create_model("", "", "", "")
    assert S._get_or_create_model() is first
    assert S()._get_or_create_model(model_name="paraformer-zh-streaming") is first
    assert S().model is first
    assert len(engine.constructions) == 1
    assert len(log.records) == 2  # a hit logs nothing
    other = S._get_or_create_model("x", "", "", "")
    assert other is not first and list(S._model_cache) == [DEFAULT_KEY, "x_v2.0.4_cpu"]


def test_get_or_create_model_uses_the_class_it_is_called_on(drevant, engine):
    class Own(drevant.ParaformerStreamASR):
        _model_cache = {}
        _model_cache_lock = threading.Lock()

    model = Own._get_or_create_model()
    assert Own._model_cache == {DEFAULT_KEY: model}
    assert drevant.ParaformerStreamASR._model_cache == {}


def test_engine_constructor_failure_caches_nothing(drevant, engine, log):
    S = drevant.ParaformerStreamASR

    class EngineDown(Exception):
        pass

    def fail(kwargs):
        raise EngineDown("no weights")

    engine.on_construct = fail
    with pytest.raises(EngineDown, match="no weights"):
        S(device="cuda")
    assert S._model_cache == {}
    assert not S._model_cache_lock.locked()
    assert log.records == [("info", "Creating new FunASR model: paraformer-zh-streaming on cuda")]
    engine.on_construct = None
    assert S(device="cuda").model is engine.built[0]   # the next attempt constructs again
    assert len(engine.constructions) == 2


def test_failing_logger_releases_the_lock(drevant, engine, monkeypatch):
    class BrokenLogger:
        def info(self, msg):
            raise OSError("log disk full")

    monkeypatch.setattr(drevant, "logger", BrokenLogger())
    with pytest.raises(OSError, match="log disk full"):
        drevant.ParaformerStreamASR()
    assert not drevant.ParaformerStreamASR._model_cache_lock.locked()
    assert engine.constructions == []


def test_acquisitions_serialise_on_the_class_lock(drevant, engine):
    """A thread asking for a cached key waits while another thread constructs
    an engine model for a different key."""
    S = drevant.ParaformerStreamASR
    cached = S._get_or_create_model()
    constructing = threading.Event()
    proceed = threading.Event()

    def slow(kwargs):
        constructing.set()
        assert proceed.wait(30)

    engine.on_construct = slow
    results = {}
    builder = threading.Thread(target=lambda: results.setdefault("new", S._get_or_create_model("b")))
    builder.start()
    assert constructing.wait(30)
    # This thread's lookup waits for the class lock; the construction ends
    # only then.
    with when_main_waits(proceed.set) as waited:
        assert S._get_or_create_model() is cached
    builder.join(30)
    assert waited.is_set() and results["new"] is S._model_cache["b_v2.0.4_cpu"]


def test_load_and_is_loaded(drevant, engine, log):
    S = drevant.ParaformerStreamASR
    inst = S(model="m", revision="r", device="d")
    first = inst.model
    assert inst.load() is None and inst._is_loaded is True and inst.model is first
    inst.model = None
    assert inst.is_loaded is False
    inst.model_name, inst.revision, inst.device, inst.model_path = "n2", "r2", "d2", ""
    log.clear()
    inst.load()
    assert inst.is_loaded is True
    assert inst.model is S._model_cache["n2_r2_d2"]
    assert engine.constructions[-1] == construction_keywords("n2", "r2", "d2")
    assert log.records == [("info", "Creating new FunASR model: n2 on d2"),
                           ("info", "FunASR model n2 loaded on d2")]
    # load() never replaces a held engine model.
    inst.model_name = "n3"
    inst.load()
    assert inst.model is S._model_cache["n2_r2_d2"]


def test_is_loaded_ignores_the_flag(drevant):
    inst = drevant.ParaformerStreamASR()
    inst._is_loaded = False
    assert inst.is_loaded is True
    inst.model = None
    inst._is_loaded = True
    assert inst.is_loaded is False


def test_failed_load_keeps_state(drevant, engine):
    inst = drevant.ParaformerStreamASR()
    inst.model = None
    inst.model_name = "other"
    del inst._is_loaded

    def fail(kwargs):
        raise RuntimeError("download failed")

    engine.on_construct = fail
    with pytest.raises(RuntimeError, match="download failed"):
        inst.load()
    assert inst.model is None and not hasattr(inst, "_is_loaded")


def test_load_with_a_non_str_attribute_fails_at_the_boundary(drevant, engine):
    inst = drevant.ParaformerStreamASR()
    inst.model = None
    inst.device = None
    with pytest.raises(TypeError, match="argument 'device' must be str, not NoneType"):
        inst.load()
    assert inst.model is None
