"""ParaformerStreamASR on the real streaming engine: every chunk's result and
the engine's streaming state after it equal a direct engine call with the
arguments the recognizer must pass, on an identical model."""
import sys
import threading

import numpy as np
import pytest

from helpers import (STREAM_KW, assert_same, direct_stream, drevant, expected_stream_input,
                     speech, without_keys)

CHUNK = 9_600  # 600 ms

# (element type, gain on the voiced audio, two channels)
CASES = {
    "int16": (np.int16, 1.0, False),
    "float32 beyond 1": (np.float32, 2.5, False),
    "float64 beyond 1": (np.float64, 3.0, False),
    "int16 two channels": (np.int16, 1.0, True),
}


def as_chunk(x, dtype, two):
    a = np.round(x * 32767).astype(np.int16) if dtype == np.int16 else x.astype(dtype)
    return a.reshape(-1, 2) if two else a


def quiet(n, seed):
    """Peak 0.004 whatever the element type: below the silence gate."""
    return 0.004 * np.sin(np.arange(n) / 7.0 + seed)


def a_stream(dtype, gain, two, seed):
    """Voiced, voiced, silent, voiced, then a quiet final chunk."""
    x = speech(3 * CHUNK / 16000, seed) * gain
    voiced = [as_chunk(x[i * CHUNK:(i + 1) * CHUNK], dtype, two) for i in range(3)]
    return [(voiced[0], False), (voiced[1], False), (as_chunk(quiet(CHUNK, seed), dtype, two), False),
            (voiced[2], False), (as_chunk(quiet(CHUNK, seed + 1), dtype, two), True)]


def engine_step(direct, cache, chunk, final):
    """What the recognizer must return for one chunk: [] for a silent
    non-final chunk (no engine call), else the engine's answer."""
    x = expected_stream_input(chunk)
    if not final and np.max(np.abs(x)) < 0.01:
        return []
    return direct.generate(input=x, cache=cache, is_final=final, **STREAM_KW)


@pytest.mark.parametrize("case", list(CASES))
def test_stream_matches_the_engine_chunk_by_chunk(model_dirs, case):
    dtype, gain, two = CASES[case]
    asr = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    direct = direct_stream(model_dirs["stream"])
    cache = asr.cache
    direct_cache = {}
    texts = []
    for n, (chunk, final) in enumerate(a_stream(dtype, gain, two, seed=1)):
        got = asr.generate(chunk, is_final=final)
        want = engine_step(direct, direct_cache, chunk, final)
        assert_same(without_keys(got), without_keys(want), "%s chunk %d: the result" % (case, n))
        assert asr.cache is cache, "%s chunk %d: the recognizer replaced its cache dict" % (case, n)
        assert_same(asr.cache, direct_cache, "%s chunk %d: the engine's streaming state" % (case, n))
        texts += [item["text"] for item in got]
    assert any(texts), "the tiny model recognised nothing: the comparison shows nothing"


def test_transcribe_and_reset(model_dirs):
    asr = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    direct = direct_stream(model_dirs["stream"])
    x = as_chunk(speech(3 * CHUNK / 16000, 2), np.int16, False)
    c0, c1, c2 = x[:CHUNK], x[CHUNK:2 * CHUNK], x[2 * CHUNK:]

    # reset() in mid-stream: the next chunk starts a new stream in the engine
    asr.generate(c0)
    asr.reset()
    assert asr.cache == {}
    got = asr.generate(c1)
    dc = {}
    want = direct.generate(input=expected_stream_input(c1), cache=dc, is_final=False, **STREAM_KW)
    assert_same(without_keys(got), without_keys(want), "the first chunk after reset()")

    # transcribe() is one more, final, chunk of the current stream
    text = asr.transcribe(c2, is_final=False)
    want = direct.generate(input=expected_stream_input(c2), cache=dc, is_final=True, **STREAM_KW)
    assert text == want[0]["text"], "transcribe() gave %r, the engine %r" % (text, want[0]["text"])
    assert_same(asr.cache, dc, "the streaming state after transcribe()")


def run_stream(asr, chunks):
    return [without_keys(asr.generate(c, is_final=f)) for c, f in chunks]


@pytest.mark.parametrize("switch_interval", [None, 1e-6], ids=["default switching", "1e-6 s"])
def test_threads_sharing_one_engine_model_give_the_sequential_results(model_dirs,
                                                                       switch_interval):
    """16 streams of 6 chunks at once, three rounds: a call that sees
    another stream's state shows as a stream that differs."""
    streams = [[(as_chunk(speech(CHUNK / 16000, 100 + 7 * s + i), np.int16, False), i == 5)
                for i in range(6)] for s in range(16)]
    alone = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    sequential = []
    for chunks in streams:
        alone.reset()
        sequential.append(run_stream(alone, chunks))

    saved = sys.getswitchinterval()
    try:
        for round_ in range(3):
            if switch_interval:
                sys.setswitchinterval(switch_interval)
            results = run_threads(model_dirs["stream"], streams, alone.model)
            sys.setswitchinterval(saved)
            mixed = [i for i in range(len(streams)) if results[i] != sequential[i]]
            assert not mixed, "round %d: streams %s differ from their sequential results" % (
                round_, mixed)
    finally:
        sys.setswitchinterval(saved)


def run_threads(path, streams, shared):
    """Runs each stream on its own recognizer and thread, all at once."""
    recognizers = [drevant.ParaformerStreamASR(model_path=path) for _ in streams]
    assert all(r.model is shared for r in recognizers)
    results = [None] * len(streams)
    errors = []
    start = threading.Barrier(len(streams))

    def worker(i):
        try:
            start.wait()
            results[i] = run_stream(recognizers[i], streams[i])
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(len(streams))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_rejected_nan_chunk_leaves_the_stream_as_it_was(model_dirs, dtype):
    # A NaN reaching the engine ruins the stream for good; refused, the host
    # drops it and the stream goes on as if it had never been sent.
    chunks = a_stream(dtype, 1.0, False, seed=4)
    bad = chunks[1][0].copy()
    bad[CHUNK // 2] = np.nan
    asr = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    plain = drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
    plain.model = direct_stream(model_dirs["stream"])
    for n, (chunk, final) in enumerate(chunks):
        if n == 2:
            state = dict(asr.cache)
            with pytest.raises(ValueError, match="NaN or infinite"):
                asr.generate(bad, is_final=False)
            assert_same(asr.cache, state, "the streaming state after the refused chunk")
        got = asr.generate(chunk, is_final=final)
        want = plain.generate(chunk, is_final=final)
        assert_same(without_keys(got), without_keys(want), "chunk %d: the result" % n)
        assert_same(asr.cache, plain.cache, "chunk %d: the engine's streaming state" % n)
