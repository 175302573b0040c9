"""The offline recognizer's set-up: constructor, the two configuration keys,
the class cache of engine models under its lock, _get_or_create_model and
load() with its loaded/stale/unloaded states."""
import threading

import pytest

DEFAULT_KEY = "paraformer-zh_v2.0.4_cpu__v2.0.4___ts"
BASE_KEYWORDS = ["model", "model_revision", "device", "disable_update", "timestamp"]

SETTABLE = ["model_path", "spk_model", "spk_model_path", "spk_revision", "language",
            "enable_spk", "vad_model", "vad_model_path", "vad_revision", "punc_model",
            "punc_model_path", "punc_revision", "_current_cache_key"]

ACQUIRE_ORDER = ("model_name", "revision", "device", "spk_model", "spk_revision", "vad_model",
                 "vad_revision", "punc_model", "punc_revision", "model_path", "spk_model_path",
                 "vad_model_path", "punc_model_path")


def construction(actual="paraformer-zh", revision="v2.0.4", device="cpu", **sub):
    kw = [("model", actual), ("model_revision", revision), ("device", device),
          ("disable_update", True), ("timestamp", True)]
    return kw + [(k, sub[k]) for k in ("vad_model", "punc_model", "spk_model") if k in sub]


@pytest.fixture
def O(drevant):
    return drevant.ParaformerOfflineASR


def test_default_instance_loads_lazily(O, engine, log):
    inst = O()
    assert inst.enable_spk is False and inst._current_cache_key is None and inst.model is None
    assert engine.constructions == [] and log.records == []
    assert inst._get_cache_key() == DEFAULT_KEY

    assert inst.load() is None
    assert log.records == [
        ("info", "Loading FunASR offline model: paraformer-zh, v2.0.4, cpu, , , v2.0.4"),
        ("info", "Creating new FunASR offline model: paraformer-zh on cpu"),
        ("info", "FunASR offline model paraformer-zh loaded on cpu"),
    ]
    assert engine.constructions == [construction()]
    assert O._model_cache == {DEFAULT_KEY: inst.model} and inst.model is engine.built[0]
    assert inst._current_cache_key == DEFAULT_KEY and inst._is_loaded is True


def test_second_instance_and_second_load_share_without_constructing(O, engine, log):
    first = O()
    first.load()
    log.clear()
    first._is_loaded = False
    first.load()   # unchanged configuration: nothing logged, nothing acquired
    assert log.records == [] and first._is_loaded is True

    second = O(language="en", vad_revision="v9", punc_revision="v8")
    second.load()
    assert second.model is first.model
    assert log.records == [
        ("info", "Loading FunASR offline model: paraformer-zh, v2.0.4, cpu, en, , v2.0.4")]
    assert len(engine.constructions) == 1


def test_base_constructor_and_attribute_order(O, drevant, monkeypatch):
    seen = []
    original = drevant.BaseASR.__init__

    def spy(self, *args, **kwargs):
        seen.append((args, list(kwargs.items())))
        original(self, *args, **kwargs)

    monkeypatch.setattr(drevant.BaseASR, "__init__", spy)
    order = []

    class Recording(O):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    values = ["mt", "m", "p", "r", "d", "en", "spk", "spkp", "spkr", True, "vad", "vadp", "vadr",
              "punc", "puncp", "puncr"]
    inst = Recording(*values)
    assert seen == [((), [("model", "m"), ("revision", "r"), ("device", "d"),
                          ("model_type", "mt"), ("language", "en")])]
    base = ["model_name", "revision", "device", "model_type", "language", "model", "_is_loaded"]
    assert order == base + SETTABLE
    assert [getattr(inst, n) for n in SETTABLE] == ["p", "spk", "spkp", "spkr", "en", True, "vad",
                                                    "vadp", "vadr", "punc", "puncp", "puncr", None]


def test_model_type_default_is_the_host_constant(O, drevant):
    assert O().model_type == drevant.ModelType.PARAFORMER_FUNASR


@pytest.mark.parametrize("enable, spk_model, spk_model_path, expected", [
    (True, "cam++", "", True),
    ("yes", "cam++", "", True),
    (True, "", "", False),
    (True, "", "models/spk", False),   # only the name counts
    (False, "cam++", "", False),
    (None, "cam++", "", False),
    (0, "cam++", "models/spk", False),
])
def test_enable_spk_needs_a_speaker_model_name(O, enable, spk_model, spk_model_path, expected):
    inst = O(spk_model=spk_model, spk_model_path=spk_model_path, enable_spk=enable)
    assert inst.enable_spk is expected


@pytest.mark.parametrize("kwargs, key, keywords, lines", [
    ({"vad_model": "fsmn-vad"},
     "paraformer-zh_v2.0.4_cpu__v2.0.4_fsmn-vad__ts",
     construction(vad_model="fsmn-vad"),
     ["Loading VAD model: fsmn-vad"]),
    ({"punc_model": "ct-punc", "punc_model_path": "m/punc"},
     "paraformer-zh_v2.0.4_cpu__v2.0.4__m/punc_ts",
     construction(punc_model="m/punc"),
     ["Loading punctuation model: m/punc"]),
    # A speaker path without a name: no speaker mode, yet the model is attached.
    ({"spk_model_path": "m/spk", "enable_spk": True, "spk_revision": "v1"},
     "paraformer-zh_v2.0.4_cpu_m/spk_v1___ts",
     construction(spk_model="m/spk"),
     ["Loading speaker model: m/spk:v1"]),
    ({"model": "m", "model_path": "m/main", "revision": "r", "device": "cuda",
      "spk_model": "cam++", "vad_model": "vad", "vad_model_path": "m/vad", "punc_model": "punc"},
     "m/main_r_cuda_cam++_v2.0.4_m/vad_punc_ts",
     construction("m/main", "r", "cuda", vad_model="m/vad", punc_model="punc",
                  spk_model="cam++"),
     ["Loading VAD model: m/vad", "Loading punctuation model: punc",
      "Loading speaker model: cam++:v2.0.4"]),
])
def test_sub_models_reach_the_engine_in_order(O, engine, log, kwargs, key, keywords, lines):
    inst = O(**kwargs)
    inst.load()
    assert engine.constructions == [keywords]
    assert list(O._model_cache) == [key] and inst._current_cache_key == key
    actual, device = keywords[0][1], keywords[2][1]
    assert log.records[1:] == [("info", m) for m in (
        ["Creating new FunASR offline model: %s on %s" % (actual, device)]
        + lines
        + ["FunASR offline model %s loaded on %s" % (actual, device)])]


def test_spk_revision_separates_models_with_identical_keywords(O, engine):
    a, b = O(spk_model="cam++"), O(spk_model="cam++", spk_revision="v3")
    a.load()
    b.load()
    assert a.model is not b.model
    assert engine.constructions[0] == engine.constructions[1] == construction(spk_model="cam++")
    assert sorted(O._model_cache) == ["paraformer-zh_v2.0.4_cpu_cam++_v2.0.4___ts",
                                      "paraformer-zh_v2.0.4_cpu_cam++_v3___ts"]


def test_get_or_create_model_defaults(O, engine, log):
    model = O._get_or_create_model()
    assert O._model_cache == {"paraformer-zh_v2.0.4_cpu_____ts": model}
    assert O()._get_or_create_model("", "", "", "", "") is model   # a hit logs nothing
    assert len(log.records) == 2
    inst = O()
    inst.load()   # the constructor's spk_revision default makes another key
    assert inst.model is not model
    assert engine.constructions == [construction(), construction()]


def test_get_or_create_model_uses_the_class_it_is_called_on(O, engine):
    class Own(O):
        _model_cache = {}
        _model_cache_lock = threading.Lock()

    inst = Own()
    inst.load()
    assert Own._model_cache == {DEFAULT_KEY: inst.model}
    assert O._model_cache == {}


def test_instance_key_has_no_default_substitution(O, engine, log):
    inst = O(model="", revision="", device="")
    assert inst._get_cache_key() == "____v2.0.4___ts"
    inst.load()
    assert inst._current_cache_key == "____v2.0.4___ts"
    assert list(O._model_cache) == [DEFAULT_KEY]
    assert log.records[0] == ("info", "Loading FunASR offline model: , , , , , v2.0.4")
    log.clear()
    inst.load()
    assert log.records == []


def test_instance_key_uses_truth_of_paths_and_text_of_values(O):
    class Path:
        def __str__(self):
            return "/p"

    inst = O(spk_model="cam++", vad_model="vad")
    inst.model_path = None       # false: the name is used
    inst.spk_model_path = 0
    inst.vad_model_path = Path()  # true: the path's text is used
    inst.punc_model = 7
    inst.revision = 2
    inst.spk_revision = None
    assert inst._get_cache_key() == "paraformer-zh_2_cpu_cam++_None_/p_7_ts"


def test_key_reads_follow_the_attribute_protocol(O):
    reads = []

    class Recording(O):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    inst = Recording(model_path="/m")
    reads.clear()
    inst._get_cache_key()
    assert [r for r in reads if r != "_get_cache_key"] == [
        "model_path", "spk_model_path", "spk_model", "vad_model_path", "vad_model",
        "punc_model_path", "punc_model", "revision", "device", "spk_revision"]


def test_changed_configuration_reloads(O, engine, log):
    inst = O(spk_model="cam++")
    inst.load()
    first = inst.model
    inst.spk_model = "eres2net"
    assert inst._get_cache_key() != inst._current_cache_key   # stale
    log.clear()
    inst.load()
    assert log.records[0] == ("info", "Reloading FunASR offline model due to config change: "
                                      "spk_model=eres2net")
    assert inst.model is not first
    assert engine.constructions[-1] == construction(spk_model="eres2net")

    inst.spk_model = "cam++"
    log.clear()
    inst.load()
    assert inst.model is first and len(engine.constructions) == 2
    assert log.records == [("info", "Reloading FunASR offline model due to config change: "
                                    "spk_model=cam++")]


def test_changes_outside_the_key_keep_the_model(O, engine, log):
    inst = O()
    inst.load()
    inst.vad_revision, inst.punc_revision, inst.language, inst.enable_spk = "x", "y", "en", True
    log.clear()
    inst.load()
    assert log.records == [] and len(engine.constructions) == 1


def test_host_dropping_the_model_acquires_again(O, engine, log):
    inst = O()
    inst.load()
    first = inst.model
    inst.model = None
    log.clear()
    inst.load()
    assert inst.model is first
    assert log.records == [
        ("info", "Loading FunASR offline model: paraformer-zh, v2.0.4, cpu, , , v2.0.4")]


@pytest.mark.parametrize("call, param", [
    (lambda O: O(model_path=None), "model_path"),
    (lambda O: O(spk_revision=type("S", (str,), {})("v")), "spk_revision"),
    (lambda O: O(model_type=1), "model_type"),
    (lambda O: O._get_or_create_model(vad_model_path=None), "vad_model_path"),
    (lambda O: O._get_or_create_model("m", "r", "d", b"x"), "spk_model"),
])
def test_argument_errors(O, engine, call, param):
    with pytest.raises(TypeError, match="'%s' must be str" % param):
        call(O)
    assert engine.constructions == [] and O._model_cache == {}


def test_load_with_a_non_str_attribute_fails_after_its_log_line(O, engine, log):
    inst = O()
    inst.punc_model_path = None
    with pytest.raises(TypeError, match="argument 'punc_model_path' must be str, not NoneType"):
        inst.load()
    assert log.records == [
        ("info", "Loading FunASR offline model: paraformer-zh, v2.0.4, cpu, , , v2.0.4")]
    assert inst.model is None and inst._current_cache_key is None and inst._is_loaded is False
    assert engine.constructions == []


def test_engine_constructor_failure_caches_nothing(O, engine, log):
    class EngineDown(Exception):
        pass

    def fail(kwargs):
        assert O._model_cache_lock.locked()
        raise EngineDown("no weights")

    inst = O(vad_model="vad", spk_model="cam++")
    engine.on_construct = fail
    with pytest.raises(EngineDown, match="no weights"):
        inst.load()
    assert O._model_cache == {} and not O._model_cache_lock.locked()
    assert inst.model is None and inst._current_cache_key is None and inst._is_loaded is False
    assert log.records[1:] == [("info", "Creating new FunASR offline model: paraformer-zh on cpu"),
                               ("info", "Loading VAD model: vad"),
                               ("info", "Loading speaker model: cam++:v2.0.4")]
    engine.on_construct = None
    inst.load()   # the next attempt constructs again
    assert inst.model is engine.built[0] and len(engine.constructions) == 2


def test_failing_logger_inside_the_lock_releases_it(O, drevant, engine, monkeypatch):
    class BrokenLogger:
        def info(self, msg):
            if msg.startswith("Loading VAD"):
                raise OSError("log disk full")

    monkeypatch.setattr(drevant, "logger", BrokenLogger())
    with pytest.raises(OSError, match="log disk full"):
        O._get_or_create_model(vad_model="vad")
    assert not O._model_cache_lock.locked()
    assert engine.constructions == [] and O._model_cache == {}
