"""Reliability: reference leaks, objects kept alive, interrupts through every
guarded block, many threads over shared engine models, hostile data and a
property-based fuzz of the result handling."""
import gc
import os
import random
import sys
import threading
import weakref

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

SANITIZED = os.environ.get("DREVANT_SANITIZED") == "1"


class Quiet:
    def info(self, msg):
        pass

    def debug(self, msg):
        pass

    def error(self, msg):
        pass


class Instant:
    """Engine model that answers at once with what it is told, or raises a new
    exception made by `exc` (a fresh one per call: re-raising one instance
    would grow its traceback)."""

    def __init__(self, answer=None, exc=None):
        self.answer = answer
        self.exc = exc

    def generate(self, **kwargs):
        if self.exc is not None:
            raise self.exc()
        return self.answer() if callable(self.answer) else self.answer


class Failing:
    def __init__(self, **kwargs):
        raise OSError("no weights")


class NoGet:
    pass


def item():
    return {"text": "你好，世界。再见", "timestamp": [[0, 100], [100, 200], [200, 300],
                                                [300, 400], [400, 500], [500, 600]],
            "sentence_info": [
                {"text": "你好，", "start": 9, "end": 9, "timestamp": [[1, 1], [1, 1]], "spk": 1},
                {"text": "世界。", "start": 9, "end": 9, "timestamp": [[1, 1]]},
                {"text": "不在", "start": 9, "end": 9}]}


def leak_cases(d):
    """(name, callable, expected exception or None)."""
    S, O, P = d.ParaformerStreamASR, d.ParaformerOfflineASR, d.PunctuationModel
    loud = np.full(9_600, 20_000, dtype=np.int16)
    quiet = np.zeros(9_600, dtype=np.int16)
    s = S()
    s.model = Instant([{"text": "好"}])
    s_err = S()
    s_err.model = Instant(exc=lambda: ValueError("engine down"))
    s_bad = S()
    s_bad.model = Instant({"text": "not a list"})
    o = O(spk_model="cam++", enable_spk=True)
    o.load()
    o.model = Instant(lambda: [item()])
    o_plain = O()
    o_plain.load()
    o_plain.model = Instant(lambda: [item()])
    o_err = O()
    o_err.load()
    o_err.model = Instant(exc=lambda: ValueError("engine down"))
    o_bad = O(spk_model="x", enable_spk=True)
    o_bad.load()
    o_bad.model = Instant(lambda: [{"text": "a", "timestamp": [[0, 1]], "sentence_info": [NoGet()]}])
    o_none = O()
    o_none.device = None
    toggle = O()
    flip = iter(range(10 ** 9))

    def reload():
        toggle.spk_model = "a" if next(flip) % 2 else "b"
        toggle.load()

    p = P()
    p.load()
    p.model = Instant([{"text": "你好。"}])
    p_err = P()
    p_err.load()
    p_err.model = Instant(exc=lambda: ValueError("engine down"))
    p_odd = {}
    for name, answer in (("marked", [{"text": "你好，"}]), ("non-str", [{"text": 5}]),
                         ("empty", None)):
        p_odd[name] = P()
        p_odd[name].load()
        p_odd[name].model = Instant(answer)
    fix = O._fix_sentence_timestamps
    native = S.generate.__closure__[0].cell_contents
    return [
        ("stream init", lambda: S(hotwords="a b"), None),
        ("stream init arg error", lambda: S(model=None), TypeError),
        ("stream acquire hit", lambda: S._get_or_create_model("m", "r", "d", "p"), None),
        ("stream load", s.load, None),
        ("stream is_loaded", lambda: s.is_loaded, None),
        ("stream normalise int16", lambda: s._normalize_audio(loud), None),
        ("stream normalise float64 2-d", lambda: s._normalize_audio(np.ones((4, 3))), None),
        ("stream normalise int32", lambda: s._normalize_audio(np.ones(7, np.int32)), None),
        ("stream normalise error", lambda: s._normalize_audio([1, 2]), AttributeError),
        ("stream generate", lambda: s.generate(loud), None),
        ("stream generate 2-d", lambda: s.generate(loud.reshape(-1, 2), True), None),
        ("stream generate silent", lambda: s.generate(quiet), None),
        ("stream generate engine error", lambda: s_err.generate(loud), RuntimeError),
        ("stream generate non-list", lambda: s_bad.generate(loud), RuntimeError),
        ("stream generate arg error", lambda: s.generate(loud, language=None), TypeError),
        ("stream stream_generate", lambda: s.stream_generate(loud, False, "en"), None),
        ("stream transcribe", lambda: s.transcribe(quiet), None),
        ("stream reset", s.reset, None),
        ("offline init", lambda: O(vad_model="v", enable_spk=1), None),
        ("offline init arg error", lambda: O(spk_model=None), TypeError),
        ("offline cache key", o._get_cache_key, None),
        ("offline load unchanged", o.load, None),
        ("offline load reload", reload, None),
        ("offline load non-str attribute", o_none.load, TypeError),
        ("offline generate speaker", lambda: o.generate(quiet), None),
        ("offline generate plain", lambda: o_plain.generate(quiet, language=""), None),
        ("offline generate engine error", lambda: o_err.generate(quiet), RuntimeError),
        ("offline generate repair error", lambda: o_bad.generate(quiet), RuntimeError),
        ("offline transcribe", lambda: o.transcribe(quiet), None),
        ("offline stream_generate", lambda: o.stream_generate(quiet), None),
        ("offline reset", o.reset, None),
        ("repair", lambda: fix(item()), None),
        ("repair arg error", lambda: fix([]), TypeError),
        ("repair list text", lambda: fix({"text": ["a", "b"], "timestamp": [[0, 1]] * 3,
                                          "sentence_info": [{"text": "a"}]}), TypeError),
        ("call shape error", lambda: s.generate(loud, False, "zh", "extra"), TypeError),
        ("native body refused", lambda: native(loud), TypeError),
        ("punctuation init", lambda: P("m", "r", "d"), None),
        ("punctuation load", p.load, None),
        ("punctuation generate", lambda: p.generate("你好"), None),
        ("punctuation fallback", lambda: p_err.generate("你好"), None),
        ("punctuation marked text", lambda: p_odd["marked"].generate("你好"), None),
        ("punctuation non-str text", lambda: p_odd["non-str"].generate("你好"), None),
        ("punctuation empty result", lambda: p_odd["empty"].generate("你好"), None),
        ("punctuation arg error", lambda: p.generate(None), TypeError),
    ]


@pytest.mark.skipif(SANITIZED, reason="block counts are meaningless without the object allocator")
def test_no_reference_leaks(drevant, monkeypatch):
    monkeypatch.setattr(drevant, "logger", Quiet())
    failures = []
    for name, fn, exc in leak_cases(drevant):
        def run(n):
            for _ in range(n):
                try:
                    fn()
                except Exception as e:  # noqa: BLE001
                    if exc is None or not isinstance(e, exc):
                        raise
        run(200)
        gc.collect()
        before = sys.getallocatedblocks()
        run(10_000)
        gc.collect()
        grown = sys.getallocatedblocks() - before
        if grown > 100:
            failures.append((name, grown))
    assert failures == []


def test_engine_construction_failure_does_not_leak(drevant, monkeypatch):
    monkeypatch.setattr(drevant, "logger", Quiet())
    monkeypatch.setattr(drevant, "AutoModel", Failing)
    calls = [
        lambda: drevant.ParaformerStreamASR(),
        lambda: drevant.ParaformerOfflineASR(vad_model="v").load(),
        lambda: drevant.PunctuationModel().load(),
        lambda: drevant.PunctuationModel().generate("x"),
    ]
    for fn in calls:
        # As long as the measured run: the interpreter's free lists fill up
        # during the first few thousand failures.
        for _ in range(3000):
            with pytest.raises(OSError):
                fn()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(3000):
            with pytest.raises(OSError):
                fn()
        gc.collect()
        if not SANITIZED:
            assert sys.getallocatedblocks() - before < 100


def test_results_engines_and_audio_are_not_kept_alive(drevant, monkeypatch):
    monkeypatch.setattr(drevant, "logger", Quiet())

    class Item(dict):
        pass

    class Audio(np.ndarray):
        pass

    refs = []

    def answer():
        it = item()
        holder = [it]
        # items must be exact dicts; keep a weak handle through a companion object
        marker = Audio(1)
        refs.append(weakref.ref(marker))
        it["marker"] = marker
        return holder

    o = drevant.ParaformerOfflineASR(spk_model="cam++", enable_spk=True)
    o.load()
    o.model = Instant(answer)
    result = o.generate(np.zeros(10, np.int16))
    del result
    s = drevant.ParaformerStreamASR()
    engine_model = Instant([{"text": "x"}])
    engine_ref = weakref.ref(engine_model)
    s.model = engine_model
    del engine_model
    chunk = np.full(100, 1000, np.int16).view(Audio)
    refs.append(weakref.ref(chunk))
    s.generate(chunk)
    s.transcribe(chunk)
    del chunk
    s.model = None
    s.load()
    gc.collect()
    assert all(r() is None for r in refs)
    assert engine_ref() is None


# -- interrupts -------------------------------------------------------------

@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["engine", "normalize_audio", "logger"])
def test_interrupts_pass_through_unwrapped(drevant, monkeypatch, exc, where):
    class Raising:
        def __init__(self, level):
            self.level = level

        def __getattr__(self, level):
            def log(msg):
                if level == self.level:
                    raise exc("stop")
            return log

    loud = np.full(100, 20_000, np.int16)
    s = drevant.ParaformerStreamASR()
    o = drevant.ParaformerOfflineASR()
    o.load()
    p = drevant.PunctuationModel()
    p.load()
    if where == "engine":
        for inst in (s, o, p):
            inst.model = Instant(exc=lambda: exc("stop"))
        monkeypatch.setattr(drevant, "logger", Quiet())
        calls = [lambda: s.generate(loud), lambda: o.generate(loud), lambda: p.generate("你好")]
    elif where == "normalize_audio":
        def normalize(audio):
            raise exc("stop")
        monkeypatch.setattr(drevant, "normalize_audio", normalize)
        monkeypatch.setattr(drevant, "logger", Quiet())
        calls = [lambda: o.generate(loud)]
    else:
        # the info line inside the offline guard; the error log of each handler
        monkeypatch.setattr(drevant, "logger", Raising("info"))
        calls = [lambda: o.generate(loud)]
        s.model = Instant(exc=lambda: ValueError("x"))
        o2 = drevant.ParaformerOfflineASR(model="other")
        o2.model = Instant(exc=lambda: ValueError("x"))
        o2._current_cache_key = o2._get_cache_key()
        p.model = Instant(exc=lambda: ValueError("x"))

        def with_error_logger(fn):
            def run():
                monkeypatch.setattr(drevant, "logger", Raising("error"))
                fn()
            return run

        calls += [with_error_logger(lambda: s.generate(loud)),
                  with_error_logger(lambda: o2.generate(loud)),
                  with_error_logger(lambda: p.generate("你好"))]
    for call in calls:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == "stop"
        assert type(info.value) is exc


# -- threads ----------------------------------------------------------------

def test_threads_over_shared_engine_models(drevant, engine, monkeypatch, engine_threads):
    monkeypatch.setattr(drevant, "logger", Quiet())
    S, O, P = drevant.ParaformerStreamASR, drevant.ParaformerOfflineASR, drevant.PunctuationModel
    rng_lock = threading.Lock()
    shared_rng = random.Random(7)

    def chance(p):
        with rng_lock:
            return shared_rng.random() < p

    def on_construct(kwargs):
        # Only the class lock of the constructing class is held here.
        threading.Event().wait(0.002)
        if chance(0.2):
            raise OSError("flaky hub")

    def respond(model, kwargs):
        if "cache" in kwargs:
            owner = kwargs["cache"].setdefault("owner", threading.get_ident())
            if owner != threading.get_ident():
                return [{"text": "WRONG CACHE"}]
        if chance(0.1):
            raise ValueError("flaky engine")
        if "punc_threshold" in kwargs:
            return [{"text": kwargs["input"] + "。"}]
        return [{"text": "好", "timestamp": [[0, 1]], "sentence_info": [{"text": "好", "spk": 0}]}]

    engine.on_construct = on_construct
    engine.respond = respond
    errors = []
    devices = ["cpu", "cuda", "npu"]
    loud = np.full(1_000, 20_000, np.int16)

    def worker(seed):
        rng = random.Random(seed)
        try:
            for _ in range(15):
                dev = rng.choice(devices)
                try:
                    s = S(device=dev)
                except OSError:
                    continue
                s.reset()
                for final in (False, False, True):
                    try:
                        r = s.generate(loud, final)
                    except RuntimeError as e:
                        assert "flaky engine" in str(e)
                        continue
                    assert r == [] or r[0]["text"] == "好", r
                s.reset()
                o = O(device=dev, spk_model=rng.choice(["", "cam++"]), enable_spk=True)
                try:
                    o.generate(loud)
                except (OSError, RuntimeError):
                    pass
                p = P(device=dev)
                try:
                    out = p.generate("你好世界")
                    assert out in ("你好世界。", "你好世界"), out
                except OSError:
                    pass
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert errors == []
    # Exactly one successful construction per cache key.
    built = [tuple(m.kwargs.items()) for m in engine.built]
    assert len(built) == len(set(built))
    for cls in (S, O, P):
        assert len(set(map(id, cls._model_cache.values()))) == len(cls._model_cache)
        assert not getattr(cls, "_model_cache_lock", getattr(cls, "_cache_lock", None)).locked()


# -- hostile data -----------------------------------------------------------

def loaded_offline(d, answer, enable_spk=True):
    o = d.ParaformerOfflineASR(spk_model="cam++" if enable_spk else "", enable_spk=enable_spk)
    o.load()
    o.model = Instant(answer)
    return o


def test_results_that_mutate_while_read(drevant, monkeypatch):
    monkeypatch.setattr(drevant, "logger", Quiet())
    result = []

    class Emptying(dict):
        """A sentence whose get empties the result list and its own item."""

        def get(self, key, default=None):
            result.clear()
            owner["sentence_info"].clear()
            owner.clear()
            return super().get(key, default)

    owner = {"text": "你好", "timestamp": [[0, 1], [1, 2]]}
    owner["sentence_info"] = [Emptying(text="你好"), {"text": "好"}]
    result.extend([owner, {"text": "x"}, {"text": "y"}])
    o = loaded_offline(drevant, result)
    try:
        out = o.generate(np.zeros(10, np.int16))
    except RuntimeError:
        pass
    else:
        assert out is result


def test_audio_objects_that_are_not_arrays(drevant):
    class LyingDtype:
        @property
        def dtype(self):
            raise ZeroDivisionError("dtype")

    class Shape:
        dtype = np.dtype(np.int16)

        def astype(self, t):
            return np.full(3, 20000.0)

    s = drevant.ParaformerStreamASR()
    s.model = Instant([{"text": "x"}])
    for bad, exc in ((None, AttributeError), ([1, 2, 3], AttributeError), ("abc", AttributeError),
                     (LyingDtype(), ZeroDivisionError), (np.array(["a", "b"]), ValueError)):
        with pytest.raises(exc):
            s.generate(bad)
    assert s.generate(Shape())[0]["text"] == "x"   # duck-typed objects go through as NumPy would


# -- fuzz ---------------------------------------------------------------------

KEYS = st.sampled_from(["text", "timestamp", "sentence_info", "start", "end", "spk", "x"])
TEXT = st.text(alphabet=st.sampled_from(list("你好世界ab1 ，。,.İ\u3000ア")), max_size=12)
LEAF = st.one_of(st.none(), st.booleans(), st.integers(-3, 10 ** 20), st.floats(), TEXT)
DATA = st.recursive(
    LEAF,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.tuples(inner, inner),
                            st.dictionaries(KEYS, inner, max_size=5)),
    max_leaves=30)
ITEM = st.dictionaries(KEYS, DATA, max_size=5)


@settings(max_examples=2000, deadline=None, suppress_health_check=list(HealthCheck))
@given(item=ITEM, answer=DATA, text=TEXT)
def test_fuzz_result_handling(drevant, item, answer, text):
    d = drevant
    saved = d.logger
    d.logger = Quiet()
    try:
        try:
            d.ParaformerOfflineASR._fix_sentence_timestamps(item)
        except Exception:  # noqa: BLE001 - only Python exceptions are acceptable
            pass
        for enable in (True, False):
            o = d.ParaformerOfflineASR.__new__(d.ParaformerOfflineASR)
            o.__init__(spk_model="s" if enable else "", enable_spk=enable)
            o.model = Instant([item, answer])
            o._current_cache_key = o._get_cache_key()
            try:
                o.generate(np.zeros(4, np.int16))
            except RuntimeError:
                pass
        s = d.ParaformerStreamASR.__new__(d.ParaformerStreamASR)
        s.__init__()
        s.model = Instant(answer)
        try:
            s.transcribe(np.ones(4))
        except (RuntimeError, TypeError, AttributeError, IndexError, KeyError):
            pass
        p = d.PunctuationModel()
        p.model = Instant(answer)
        out = p.generate(text or "x")
        assert out is None or type(out) is str
    finally:
        d.logger = saved
