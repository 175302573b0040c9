"""Streaming recognition of ParaformerStreamASR: generate and its silence gate,
the engine call, error wrapping, stream_generate, transcribe and reset."""
import tracemalloc
import types

import numpy as np
import pytest

ENGINE_KEYWORDS = ["input", "cache", "is_final", "chunk_size", "encoder_chunk_look_back",
                   "decoder_chunk_look_back", "hotword", "language", "sentence_timestamp"]


def recipe(a):
    """What the engine should receive for chunk a: normalised, then flattened."""
    if a.dtype == np.int16:
        y = a.astype(np.float64) * 2 ** -15
    elif a.dtype == np.float32:
        y = a.astype(np.float64)
    elif a.dtype == np.float64:
        y = np.clip(a, -1.0, 1.0)
    else:
        y = a.astype(np.float64)
    return y.flatten() if y.ndim > 1 else y


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def sent(engine, i=-1):
    """Keywords of an engine call, as a dict."""
    return dict(engine.calls[i][1])


@pytest.fixture
def asr(drevant, engine, log):
    made = drevant.ParaformerStreamASR()
    log.clear()  # the construction's own lines
    return made


@pytest.fixture
def answer(engine):
    """The engine answers every call with one item; returns that list."""
    items = [{"text": "你好"}]
    engine.respond = items
    return items


def tone(n, amplitude, dtype=np.int16):
    t = np.arange(n)
    return (np.sin(t * 0.3) * amplitude).astype(dtype)


# ---------------------------------------------------------------------------
# The engine call


def test_engine_call_keywords_in_order(asr, engine, answer):
    chunk = tone(9600, 8000)
    result = asr.generate(chunk, is_final=1)
    assert result is answer
    (model, kwargs), = engine.calls
    assert model is asr.model
    assert [k for k, _ in kwargs] == ENGINE_KEYWORDS
    got = dict(kwargs)
    assert got["input"].dtype == np.float64
    assert np.array_equal(bits(got["input"]), bits(recipe(chunk)))
    assert got["cache"] is asr.cache
    assert got["is_final"] is True
    assert got["chunk_size"] is asr.chunk_size
    assert (got["encoder_chunk_look_back"], got["decoder_chunk_look_back"]) == (4, 1)
    assert got["hotword"] == "" and got["language"] == "zh"
    assert got["sentence_timestamp"] is True


@pytest.mark.parametrize("hotwords, language, instance_language, hotword, sent_language", [
    ("", "zh", "", "", "zh"),
    ("  阿里   巴巴 ", "en", "", ["阿里", "巴巴"], "en"),
    ("", "", "yue", "", "yue"),
])
def test_hotword_and_language(drevant, engine, answer, hotwords, language, instance_language,
                              hotword, sent_language):
    asr = drevant.ParaformerStreamASR(hotwords=hotwords, language=instance_language)
    asr.generate(tone(100, 5000), False, language)
    got = sent(engine)
    assert got["hotword"] == hotword
    if hotword:
        assert got["hotword"] is asr.hotwords
    assert got["language"] == sent_language


def test_stream_shares_one_cache_until_reset(asr, engine):
    def respond(model, kwargs):
        kwargs["cache"].setdefault("chunks", 0)
        kwargs["cache"]["chunks"] += 1
        return [{"text": str(kwargs["cache"]["chunks"])}]

    engine.respond = respond
    cache = asr.cache
    asr.generate(tone(100, 5000))
    asr.stream_generate(tone(100, 5000))
    assert asr.transcribe(tone(100, 5000)) == "3"
    assert asr.cache is cache and cache == {"chunks": 3}
    model = asr.model
    assert asr.reset() is None
    assert asr.cache == {} and asr.cache is not cache
    assert asr.model is model
    asr.generate(tone(100, 5000))
    assert sent(engine)["cache"] is asr.cache


def test_cache_none_is_replaced(asr, engine):
    asr.cache = None
    asr.generate(tone(100, 5000))
    assert asr.cache == {} and sent(engine)["cache"] is asr.cache


@pytest.mark.parametrize("reply", [None, [], 0, "", {}])
def test_false_engine_result_gives_new_empty_list(asr, engine, reply):
    engine.respond = lambda model, kwargs: reply
    first = asr.generate(tone(100, 5000))
    second = asr.generate(tone(100, 5000))
    assert first == [] and type(first) is list
    assert first is not second and first is not reply


# ---------------------------------------------------------------------------
# Normalisation and the silence gate


@pytest.mark.parametrize("chunk, expected", [
    (np.array([-32768, 32767], np.int16), [-1.0, 0.999969482421875]),
    (np.array([1.5, -0.5], np.float32), [1.5, -0.5]),
    (np.array([1.5, -3.0, 0.5], np.float64), [1.0, -1.0, 0.5]),
    (np.array([1000, -2], np.int32), [1000.0, -2.0]),
    (np.array([1000, -2], ">i2"), [1000.0, -2.0]),
    (np.array([[1, 2], [3, 4], [5, 6]], np.int16) * 4096,
     [0.125, 0.25, 0.375, 0.5, 0.625, 0.75]),
], ids=["int16 bounds", "float32 unclamped", "float64 clamped", "int32 unscaled",
        "byte-swapped int16", "(n, 2) row-major"])
def test_engine_receives_normalised_chunk(asr, engine, answer, chunk, expected):
    asr.generate(chunk)
    got = sent(engine)["input"]
    assert got.dtype == np.float64 and got.ndim == 1
    assert got.tolist() == expected


def layouts():
    base = tone(2 * 4800, 20000)
    yield "contiguous", base
    yield "strided", base[::3]
    yield "reversed", base[::-1]
    yield "stereo", base.reshape(-1, 2)
    yield "stereo Fortran", np.asfortranarray(base.reshape(-1, 2))
    yield "channels first", base.reshape(2, -1)
    yield "3-D sliced", base.reshape(8, 30, 40)[::-2, :, 1::3]
    yield "float32 stereo", (base.reshape(-1, 2) / 20000.0).astype(np.float32)
    yield "float64 loud", base.reshape(-1, 3) / 10000.0
    yield "large", np.tile(base, 5)
    yield "0-d", np.array(0.5)
    # Short chunks are converted on the stack before the gate.
    yield "short", base[:160]
    yield "short float64 stereo", base[:320].reshape(-1, 2) / 10000.0
    yield "short float32 specials", np.array([1e-45, -0.0, 3.4e38, 0.5, -1.5], np.float32)
    yield "512 reversed", base[:512][::-1]
    yield "513", base[:513]


@pytest.mark.parametrize("name, chunk", list(layouts()), ids=[n for n, _ in layouts()])
def test_engine_receives_recipe_bits(asr, engine, answer, name, chunk):
    asr.generate(chunk)
    got = sent(engine)["input"]
    want = recipe(chunk)
    assert type(got) is type(want) and got.shape == want.shape
    assert np.array_equal(bits(got), bits(want))
    if got.ndim:
        assert got.flags.c_contiguous and not np.shares_memory(got, chunk)


@pytest.mark.parametrize("chunk, passes", [
    (np.array([0, 327, -327], np.int16), False),
    (np.array([0, 328, 0], np.int16), True),
    (np.array([0, -328], np.int16), True),
    (np.full((4, 2), 327, np.int16), False),
    (np.array([0.009, -0.009]), False),
    (np.array([0.0, 0.01]), True),
    (np.array([0.0, -0.01]), True),
    (np.array([-np.inf, 0.0]), True),
    (np.zeros(9600, np.int16), False),
    (np.zeros(0, np.int16), False),
    (np.zeros((0, 2)), False),
    (np.array(0.001), False),
    (np.array([5, 0], np.int32), True),
    (np.pad(np.array([-327], np.int16), (4800, 4799)), False),
    (np.pad(np.array([328], np.int16), (4800, 4799)), True),
    # float32 compares as its float64 conversion: 0.01f is just below 0.01.
    (np.array([np.float32(0.01), 0.0], np.float32), False),
    (np.array([-np.float32(0.01)] * 33, np.float32), False),
    (np.array([0.0, np.nextafter(np.float32(0.01), np.float32(1))], np.float32), True),
    (np.pad(np.array([np.nextafter(np.float32(0.01), np.float32(1))], np.float32), (9000, 599)),
     True),
    (np.array([-0.0, 0.0, -0.0]), False),
    (np.full(40, -0.0, np.float32), False),
    (np.array([np.nextafter(0.01, 0.0), -np.nextafter(0.01, 0.0)]), False),
    (np.pad(np.array([1.5]), (5000, 4599)), True),
    (np.pad(np.array([-np.inf]), (5000, 4599)), True),
    # Layouts: strided, reversed, two channels with the loud one second,
    # broadcast; a loud sample that the layout leaves out does not count.
    (np.pad(np.array([328], np.int16), (3, 9596))[::2], False),
    (np.pad(np.array([328], np.int16), (4, 9595))[::2], True),
    (np.pad(np.array([-328], np.int16), (4800, 4799))[::-1], True),
    (np.pad(np.array([327], np.int16), (4800, 4799))[::-3], False),
    (np.stack([np.zeros(4800, np.int16), np.pad(np.array([328], np.int16), (4000, 799))], 1),
     True),
    (np.asfortranarray(np.stack([np.zeros(4800), np.full(4800, 0.009)], 1)), False),
    (np.asfortranarray(np.stack([np.zeros(4800), np.pad([0.01], (4799, 0))], 1)), True),
    (np.broadcast_to(np.array([0.0, 0.0099], np.float32), (4800, 2)), False),
], ids=["327", "328", "-328", "327 stereo", "0.009", "0.01", "-0.01",
        "-inf", "zeros", "empty", "empty 2-D", "0-d quiet", "int32", "-327 in 9600",
        "328 in 9600", "float32 0.01", "float32 -0.01 x33",
        "float32 above 0.01", "float32 above 0.01 in 9600", "-0.0",
        "float32 -0.0 x40", "just below 0.01", "1.5 clipped in 9600", "-inf in 9600",
        "328 skipped by stride", "328 on stride", "-328 reversed", "327 reversed strided",
        "328 in second channel", "0.009 Fortran stereo", "0.01 Fortran stereo",
        "broadcast quiet"])
def test_silence_gate_on_chunks_that_are_not_final(asr, engine, answer, chunk, passes):
    asr.cache["engine state"] = [1]
    cache = dict(asr.cache)
    result = asr.generate(chunk, is_final=False)
    assert (len(engine.calls) == 1) is passes
    if passes:
        assert result is answer
    else:
        assert result == [] and result is not answer
        assert asr.cache == cache


# ---------------------------------------------------------------------------
# Chunks that are not all finite


@pytest.mark.parametrize("is_final", [False, True], ids=["not final", "final"])
@pytest.mark.parametrize("where", [0, 4800, 9599], ids=["start", "middle", "end"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf], ids=["NaN", "inf", "-inf"])
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("loud", [True, False], ids=["loud", "silent"])
def test_non_finite_sample_refused_before_the_engine(asr, engine, answer, loud, dtype, value,
                                                     where, is_final):
    chunk = (tone(9600, 20000) / 40000.0 if loud else np.zeros(9600)).astype(dtype)
    chunk[where] = value
    asr.cache["engine state"] = [1]
    cache, state = asr.cache, dict(asr.cache)
    if dtype == np.float64 and np.isinf(value):
        # Clipped to a finite value by the conversion.
        assert asr.generate(chunk, is_final) is answer
        assert sent(engine)["input"][where] == np.sign(value)
        return
    with pytest.raises(ValueError, match=r"holds 1 NaN or infinite samples"):
        asr.generate(chunk, is_final)
    assert engine.calls == []
    assert asr.cache is cache and asr.cache == state
    # The host drops the chunk and the stream goes on.
    assert asr.generate(tone(9600, 20000), is_final) is answer
    assert sent(engine)["cache"] is cache


def test_non_finite_count_in_the_message(asr, engine, answer):
    stereo = np.zeros((4800, 2), np.float32)
    stereo[::2, 1] = np.nan
    stereo[7, 0] = -np.inf
    cases = [(stereo, 2401), (stereo[::-3], 800), (stereo.T, 2401),
             (np.broadcast_to(np.array([0.5, np.nan]), (4800, 2)), 4800),
             (np.array(np.float32(np.inf)), 1), (np.full(3, np.nan, np.float16), 3)]
    for chunk, count in cases:
        with pytest.raises(ValueError, match=r"holds %d NaN or infinite samples" % count):
            asr.generate(chunk)
    assert engine.calls == []


def test_non_finite_chunk_from_a_normaliser_override(drevant, engine, answer):
    class Custom(drevant.ParaformerStreamASR):
        def _normalize_audio(self, audio):
            return np.array([0.5, np.nan, np.inf])

    asr = Custom()
    for is_final in (False, True):
        with pytest.raises(ValueError, match=r"holds 2 NaN or infinite samples"):
            asr.generate(np.zeros(3), is_final)
    assert engine.calls == []


@pytest.mark.parametrize("is_final", [False, True], ids=["not final", "final"])
@pytest.mark.parametrize("chunk, count", [
    (np.ma.array([0.5, np.nan, 0.2], mask=[0, 1, 0]), 1),
    (np.ma.array([0.5, np.inf, np.nan, 0.2], mask=[0, 1, 1, 0]), 2),
    (np.ma.array([0.5, np.nan, 0.2], mask=[0, 0, 0]), 1),
    (np.ma.array([0.5j, np.nan, 0.2], mask=[0, 1, 0]), 1),
], ids=["NaN masked", "two masked", "NaN unmasked", "complex"])
def test_masked_chunk_counted_the_same_final_or_not(drevant, engine, answer, is_final, chunk,
                                                    count):
    class Custom(drevant.ParaformerStreamASR):
        def _normalize_audio(self, audio):
            return chunk

    with pytest.raises(ValueError, match=r"holds %d NaN or infinite samples" % count):
        Custom().generate(np.zeros(3), is_final)
    assert engine.calls == []


@pytest.mark.parametrize("is_final", [False, True], ids=["not final", "final"])
@pytest.mark.parametrize("chunk", [
    np.array([0.5, 2 ** 70, -3], dtype=object),
    np.array([0.5, float("nan")], dtype=object),
    np.array([2 ** 40, -7], dtype=np.int64),
    np.array([True, False]),
], ids=["object, large int", "object, NaN", "int64", "bool"])
@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_chunk_that_is_not_float_reaches_the_engine(drevant, engine, answer, is_final, chunk):
    class Custom(drevant.ParaformerStreamASR):
        def _normalize_audio(self, audio):
            return chunk

    assert Custom().generate(np.zeros(3), is_final) is answer
    assert sent(engine)["input"] is chunk


@pytest.mark.parametrize("dtype, quiet", [
    (np.int16, 327), (np.float32, np.float32(0.0099)), (np.float64, 0.0099)])
def test_dropped_chunk_allocates_no_result(asr, engine, dtype, quiet):
    chunk = np.full(96_000, quiet, dtype)
    chunk[::7] = -quiet
    was_tracing = tracemalloc.is_tracing()
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        assert asr.generate(chunk) == []
        _, peak = tracemalloc.get_traced_memory()
    finally:
        if not was_tracing:
            tracemalloc.stop()
    assert engine.calls == []
    assert peak - before < 96_000 * 8 // 4  # far below one float64 copy (768 kB)


@pytest.mark.parametrize("chunk", [
    np.array([0.009, 0.0]), np.zeros(9600, np.int16), np.zeros(0, np.int16), np.zeros((0, 2)),
], ids=["quiet", "zeros", "empty", "empty 2-D"])
def test_final_chunk_always_reaches_engine(asr, engine, answer, chunk):
    assert asr.generate(chunk, is_final=True) is answer
    got = sent(engine)
    assert got["is_final"] is True
    assert got["input"].dtype == np.float64 and got["input"].size == chunk.size
    assert got["input"].ndim == 1


# ---------------------------------------------------------------------------
# A replaced _normalize_audio, a replaced np


class Chunk:
    """What a replacement normaliser may return: anything with ndim/flatten."""

    ndim = 2

    def __init__(self, flat):
        self.flat = flat

    def flatten(self):
        return self.flat


@pytest.mark.parametrize("returned, is_final, expected", [
    (np.full((2, 2), 0.5, np.float32), False, np.full(4, 0.5, np.float32)),
    (np.zeros((2, 2)), False, None),
    (Chunk(np.array([0.25])), False, np.array([0.25])),
    (Chunk(np.zeros(3)), True, np.zeros(3)),
], ids=["float32 2-D", "quiet", "duck", "quiet final"])
def test_subclass_normaliser_result_used_as_is(drevant, engine, answer, returned, is_final,
                                              expected):
    seen = []

    class Custom(drevant.ParaformerStreamASR):
        def _normalize_audio(self, audio):
            seen.append(audio)
            return returned

    asr = Custom()
    chunk = tone(100, 20000)
    result = asr.generate(chunk, is_final)
    assert seen == [chunk] and seen[0] is chunk
    if expected is None:
        assert result == [] and not engine.calls
    else:
        got = sent(engine)["input"]
        assert result is answer
        assert got.dtype == expected.dtype and np.array_equal(got, expected)


def test_patched_normaliser_on_class_and_instance(drevant, asr, engine, answer, monkeypatch):
    monkeypatch.setattr(drevant.ParaformerStreamASR, "_normalize_audio",
                        lambda self, audio: np.array([0.75]))
    asr.generate(tone(100, 20000))
    assert sent(engine)["input"].tolist() == [0.75]
    asr._normalize_audio = lambda audio: np.array([0.5, 0.5])
    asr.generate(tone(100, 20000))
    assert sent(engine)["input"].tolist() == [0.5, 0.5]


REPLACED = np.array([0.25, 0.5])


def replacement(audio):
    return REPLACED


def on_instance_dict(S):
    asr = S()
    asr.__dict__["_normalize_audio"] = replacement
    return asr


def set_then_deleted(S):
    asr = S()
    asr._normalize_audio = replacement
    del asr._normalize_audio
    return asr


def as_property(S):
    class Sub(S):
        _normalize_audio = property(lambda self: replacement)
    return Sub()


def by_getattribute(S):
    class Sub(S):
        def __getattribute__(self, name):
            if name == "_normalize_audio":
                return replacement
            return super().__getattribute__(name)
    return Sub()


def with_getattr_hook(S):
    class Sub(S):
        def __getattr__(self, name):
            return replacement
    return Sub()


def class_switched(S):
    class Sub(S):
        def _normalize_audio(self, audio):
            return REPLACED
    asr = S()
    asr.__class__ = Sub
    return asr


@pytest.mark.parametrize("make, replaced", [
    (on_instance_dict, True), (set_then_deleted, False), (as_property, True),
    (by_getattribute, True), (with_getattr_hook, False), (class_switched, True),
], ids=["instance __dict__", "set then deleted", "property", "__getattribute__",
        "__getattr__ for missing names", "__class__ switched"])
def test_normaliser_found_as_attribute_lookup_finds_it(drevant, engine, answer, make, replaced):
    asr = make(drevant.ParaformerStreamASR)
    chunk = tone(300, 20000)
    assert asr.generate(chunk) is answer
    got = sent(engine)["input"]
    if replaced:
        assert got is REPLACED
    else:
        assert np.array_equal(bits(got), bits(recipe(chunk)))


def test_own_normaliser_skips_numpy_reductions(asr, engine, answer, monkeypatch):
    # The one-pass path never calls numpy.max; 0-d chunks take NumPy's path.
    used = []
    real_max = np.max
    monkeypatch.setattr(np, "max", lambda a: used.append(a.shape) or real_max(a))
    asr.generate(tone(9600, 20000).reshape(-1, 2))
    asr.generate(np.array([0.001, 0.002]))
    assert used == []
    asr.generate(np.array(0.5))
    assert used == [()]


def test_replaced_np_drives_normalisation_and_gate(drevant, asr, engine, answer, monkeypatch):
    calls = []

    def recording(name):
        real = getattr(np, name)

        def fn(*args):
            calls.append(name)
            return real(*args)
        return fn

    fake = types.SimpleNamespace(int16=np.int16, float32=np.float32, float64=np.float64,
                                 clip=recording("clip"), abs=recording("abs"),
                                 max=recording("max"), isfinite=recording("isfinite"),
                                 count_nonzero=recording("count_nonzero"))
    monkeypatch.setattr(drevant, "np", fake)
    assert asr.generate(np.array([0.5, 2.0])) is answer
    assert calls == ["clip", "abs", "max", "isfinite"]
    # A final chunk has no peak: its samples are tested.
    calls.clear()
    assert asr.generate(np.array([0.5, 2.0]), True) is answer
    assert calls == ["clip", "isfinite", "count_nonzero"]
    assert sent(engine)["input"].tolist() == [0.5, 1.0]
    # The peak is tested by Python comparison with 0.01.
    compared = []

    class Peak:
        def __lt__(self, other):
            compared.append(other)
            return False

    fake.max = lambda a: Peak()
    fake.isfinite = lambda a: True
    assert asr.generate(np.array([0.001])) is answer
    assert compared == [0.01]


# ---------------------------------------------------------------------------
# Failures


@pytest.mark.parametrize("error", [ValueError("engine exploded"), KeyError("x"),
                                   TypeError("bad input")])
def test_engine_error_logged_and_wrapped(asr, engine, log, error):
    def respond(model, kwargs):
        kwargs["cache"]["partial"] = True
        raise error

    engine.respond = respond
    with pytest.raises(RuntimeError) as info:
        asr.generate(tone(100, 5000))
    text = str(error)
    assert str(info.value) == "FunASR识别失败: " + text
    assert info.value.__cause__ is error and info.value.__context__ is error
    assert log.messages("error") == ["Error generating transcription: " + text]
    assert asr.cache == {"partial": True}


@pytest.mark.parametrize("reply, name", [(({"text": "x"},), "tuple"),
                                         (type("Items", (list,), {})([{}]), "Items")])
def test_non_list_result_wrapped(asr, engine, log, reply, name):
    engine.respond = lambda model, kwargs: reply
    message = "ParaformerStreamASR.generate() must return list, not " + name
    with pytest.raises(RuntimeError) as info:
        asr.generate(tone(100, 5000))
    assert str(info.value) == "FunASR识别失败: " + message
    assert type(info.value.__cause__) is TypeError
    assert log.messages("error") == ["Error generating transcription: " + message]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through(asr, engine, log, exc):
    def respond(model, kwargs):
        raise exc()

    engine.respond = respond
    with pytest.raises(exc) as info:
        asr.generate(tone(100, 5000))
    assert info.value.__cause__ is None
    assert log.records == []


@pytest.mark.parametrize("audio, error", [([0.5, 0.25], AttributeError),
                                          (np.array(["loud"]), ValueError),
                                          (None, AttributeError)])
def test_audio_errors_propagate_unwrapped(asr, engine, log, audio, error):
    cache = asr.cache
    with pytest.raises(error):
        asr.generate(audio)
    assert not engine.calls and log.records == [] and asr.cache is cache


def test_missing_model_loaded_on_first_use(asr, engine, answer):
    asr.model = None
    asr.generate(tone(100, 5000))
    assert asr.model is not None and asr.is_loaded
    assert engine.calls[0][0] is asr.model


def test_load_failure_propagates(asr, engine, log, drevant):
    asr.model = None
    drevant.ParaformerStreamASR._model_cache.clear()
    engine.on_construct = lambda kwargs: (_ for _ in ()).throw(OSError("no model"))
    with pytest.raises(OSError, match="no model"):
        asr.generate(tone(100, 5000))
    assert log.messages("error") == [] and not engine.calls


def test_model_still_missing_logs_and_returns_empty(drevant, engine, log):
    class Unloadable(drevant.ParaformerStreamASR):
        def load(self):
            pass

    asr = Unloadable()
    asr.model = None
    assert asr.generate(tone(100, 5000)) == []
    assert log.messages("error") == ["FunASR streaming model is not loaded"]
    assert not engine.calls


# ---------------------------------------------------------------------------
# stream_generate, transcribe


def test_stream_generate_calls_generate_positionally(drevant, engine):
    seen = []

    class Recorder(drevant.ParaformerStreamASR):
        def generate(self, *args, **kwargs):
            seen.append((args, kwargs))
            return reply

    asr = Recorder()
    reply = [{"text": "a"}]
    chunk = tone(10, 100)
    assert asr.stream_generate(chunk, "yes", "en") is reply
    assert seen == [((chunk, True, "en"), {})]
    reply = ("not", "a list")
    with pytest.raises(TypeError,
                       match=r"ParaformerStreamASR.stream_generate\(\) must return list"):
        asr.stream_generate(chunk)


@pytest.mark.parametrize("reply, text", [
    ([{"text": "识别结果"}], "识别结果"),
    ([{"text": "一"}, {"text": "二"}], "一"),
    ([{"timestamp": []}], ""),
    ([{"text": None}], None),
    ([], ""),
    (None, ""),
])
def test_transcribe_text(asr, engine, reply, text):
    engine.respond = lambda model, kwargs: reply
    assert asr.transcribe(tone(100, 5000), is_final=False, language="en") == text
    got = sent(engine)
    assert got["is_final"] is True and got["language"] == "en"


def test_transcribe_quiet_chunk_still_final(asr, engine, answer):
    assert asr.transcribe(np.zeros(100, np.int16)) == "你好"
    assert sent(engine)["is_final"] is True


def test_transcribe_calls_generate_through_instance(drevant, engine):
    seen = []

    class Recorder(drevant.ParaformerStreamASR):
        def generate(self, *args, **kwargs):
            seen.append((args, kwargs))
            return [{"text": "ok"}]

    chunk = tone(10, 100)
    assert Recorder().transcribe(chunk, False, "ja") == "ok"
    assert seen == [((chunk,), {"is_final": True, "language": "ja"})]


@pytest.mark.parametrize("reply, error", [
    ([{"text": 123}], TypeError),
    ([("text", "x")], AttributeError),
])
def test_transcribe_bad_items_propagate(asr, engine, log, reply, error):
    engine.respond = lambda model, kwargs: reply
    with pytest.raises(error):
        asr.transcribe(tone(100, 5000))
    assert log.records == []
