"""Several live streams' chunks in one engine pass, on the real engine: with
engine threads on and `set_stream_batching(n)`, a streaming model's engine
thread runs queued chunks of different streams as one pass, and every chunk's
result, and every stream's cache, is what single calls give.

The scheduling is tested with two passes: the engine's batched pass itself,
and a reference that runs each call of the pass through generate on a copy of
its cache and commits the copies at the end. The engine's generate is wrapped
at class level to count the calls that reach it (a pass stands in only for the
model's own generate) and to hold one call inside the model on request.

Each caller's recognizer carries a probe as its hot words (it has none): the
probe says when the caller is about to queue its engine call, which it does
without running Python code in between, so tests can line calls up behind a
held one and know what is queued."""
import copy
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import torch

import funasr

from helpers import drevant, speech, without_keys
from host_doubles import finished, in_thread

PASS_MODULE = "models.drevant._stream_batch"
GENERATE = funasr.AutoModel.generate  # the engine's own, before any wrapping
WAIT = 60
NO_BATCH = " does not batch: "


@pytest.fixture(autouse=True)
def settings():
    """Both settings off before and after every test."""
    drevant.set_engine_threads(False)
    drevant.set_stream_batching(0)
    yield
    drevant.set_engine_threads(False)
    drevant.set_stream_batching(0)


def pass_module():
    """The module's private pass module, compiled with the first verdict: one
    on an object that is no engine model, when none was made yet."""
    if PASS_MODULE not in sys.modules:
        class NotAnEngineModel:
            pass

        cls = drevant.ParaformerStreamASR
        cls._model_cache["probe_v_cpu"] = NotAnEngineModel()
        drevant.set_engine_threads(True)
        drevant.set_stream_batching(2)
        try:
            cls._get_or_create_model("", "v", "cpu", "probe")
        finally:
            del cls._model_cache["probe_v_cpu"]
            drevant.set_engine_threads(False)
            drevant.set_stream_batching(0)
    return sys.modules[PASS_MODULE]


def reference_run(batcher, calls):
    """Each call through generate on a copy of its cache; the copies become
    the caches once all ran."""
    copies = [copy.deepcopy(call["cache"]) for call in calls]
    results = [GENERATE(batcher._model, **dict(call, cache=c)) for call, c in zip(calls, copies)]
    for call, c in zip(calls, copies):
        call["cache"].clear()
        call["cache"].update(c)
    return results


class Engine:
    """What reaches the engine: `calls`, the cache of every generate call;
    `passes`, the caches of every pass, in order. A generate call with the
    cache `hold` waits inside the model for `release`; a pass waits for
    `pass_release` when `hold_pass` is set."""

    def __init__(self, monkeypatch, module):
        self.calls, self.passes = [], []
        self.hold, self.entered, self.release = None, threading.Event(), threading.Event()
        self.hold_pass = False
        self.pass_entered, self.pass_release = threading.Event(), threading.Event()
        self.on_pass = None
        engine = self

        def generate(model, **kwargs):
            engine.calls.append(kwargs.get("cache"))
            if kwargs.get("cache") is engine.hold:
                engine.entered.set()
                assert engine.release.wait(WAIT)
            return GENERATE(model, **kwargs)

        run = module.Batcher.run

        def counted(batcher, calls):
            engine.passes.append([call["cache"] for call in calls])
            if engine.hold_pass:
                engine.pass_entered.set()
                if engine.on_pass is not None:
                    engine.on_pass()
                assert engine.pass_release.wait(WAIT)
            return run(batcher, calls)

        monkeypatch.setattr(funasr.AutoModel, "generate", generate)
        monkeypatch.setattr(module.Batcher, "run", counted)

    def forget(self):
        self.calls.clear()
        self.passes.clear()


class Queued:
    """A recognizer's hot words (none) that count the engine calls about to
    be queued (read just before the hand-over)."""

    def __init__(self):
        self.count = threading.Semaphore(0)

    def __bool__(self):
        self.count.release()
        return False

    def wait(self, n=1):
        for _ in range(n):
            assert self.count.acquire(timeout=WAIT), "a call never reached the hand-over"


@pytest.fixture(params=["engine pass", "reference pass"])
def engine(request, monkeypatch):
    module = pass_module()
    if request.param == "reference pass":
        monkeypatch.setattr(module.Batcher, "run", reference_run)
    return Engine(monkeypatch, module)


@pytest.fixture
def engine_pass(monkeypatch):
    """Engine with the engine's own pass."""
    return Engine(monkeypatch, pass_module())


def recognizers(path, n, log=None):
    """n streaming recognizers of one engine model, made with batching on
    (the verdict made at their acquisition), each with a probe as hot words."""
    drevant.set_engine_threads(True)
    drevant.set_stream_batching(8)
    made = [drevant.ParaformerStreamASR(model_path=path) for _ in range(n)]
    assert all(r.model is made[0].model for r in made)
    probe = Queued()
    for r in made:
        r.hotwords = probe
    return made, probe


def pieces(seed, sizes, final=True, kind=np.int16):
    """A stream's chunks of the given sizes (its own voiced audio)."""
    x = speech(sum(sizes) / 16000, 500 + seed)
    x = np.round(x * 32767).astype(np.int16) if kind is np.int16 else x.astype(kind)
    ends = np.cumsum(sizes)
    return [(x[e - s:e], final and i == len(sizes) - 1)
            for i, (s, e) in enumerate(zip(sizes, ends))]


def step(asr, chunk, final):
    return without_keys(asr.generate(chunk, is_final=final))


def one_by_one(recs, streams):
    """Each stream's results with batching and engine threads off, its cache
    left as its calls leave it; the caches start afresh."""
    threads, batching = drevant.get_engine_threads(), drevant.get_stream_batching()
    drevant.set_engine_threads(False)
    drevant.set_stream_batching(0)
    results, caches = [], []
    for r, stream in zip(recs, streams):
        r.reset()
        results.append([step(r, c, f) for c, f in stream])
        caches.append(r.cache)
        r.reset()
    drevant.set_engine_threads(threads)
    drevant.set_stream_batching(batching)
    return results, caches


def close(ours, theirs, where="cache"):
    """Where two caches differ beyond rounding (tensors within 1e-4)."""
    if isinstance(ours, torch.Tensor) and isinstance(theirs, torch.Tensor):
        if ours.shape != theirs.shape or not torch.allclose(ours, theirs, atol=1e-4):
            return ["%s: tensors differ" % where]
        return []
    if isinstance(ours, np.ndarray) and isinstance(theirs, np.ndarray):
        if ours.shape != theirs.shape or not np.allclose(ours, theirs, atol=1e-4):
            return ["%s: arrays differ" % where]
        return []
    if isinstance(ours, dict) and isinstance(theirs, dict):
        if ours.keys() != theirs.keys():
            return ["%s: keys differ" % where]
        return [d for k in ours for d in close(ours[k], theirs[k], "%s[%r]" % (where, k))]
    if isinstance(ours, (list, tuple)) and isinstance(theirs, (list, tuple)):
        if len(ours) != len(theirs):
            return ["%s: lengths differ" % where]
        return [d for i, (a, b) in enumerate(zip(ours, theirs))
                for d in close(a, b, "%s[%d]" % (where, i))]
    return [] if ours == theirs else ["%s: %r != %r" % (where, ours, theirs)]


def on_threads(work, n):
    """work(i) on n threads; the results, or the first error raised."""
    out, errors = [None] * n, []

    def run(i):
        try:
            out[i] = work(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
        assert not t.is_alive(), "a stream is stuck"
    if errors:
        raise errors[0]
    return out


# (start after this many chunks of stream 0, piece sizes, final chunk, samples)
STREAMS = [
    (0, [9600] * 6, True, np.int16),
    (0, [7000] * 8, True, np.float32),
    (2, [9600] * 4 + [5000], True, np.int16),
    (0, [9600] * 5, False, np.int16),  # leaves without a final chunk
    (1, [9600] * 3 + [900], True, np.float64),  # a final chunk under 960 samples
    (3, [12000] * 3, True, np.int16),
    (0, [9600] * 3 + [19200], True, np.float32),
    (1, [4800] * 6 + [3333], True, np.int16),
]


@pytest.mark.parametrize("kind", ["stream", "stream_sparse"])
def test_streams_in_passes_get_their_single_call_results(model_dirs, engine, kind):
    """Streams at different positions, joining late and leaving, final chunks
    of every length, pieces that are not multiples of 9,600."""
    recs, _ = recognizers(model_dirs[kind], len(STREAMS))
    streams = [pieces(i, sizes, final, dtype)
               for i, (_, sizes, final, dtype) in enumerate(STREAMS)]
    expected, expected_caches = one_by_one(recs, streams)
    assert any(item["text"] for res in expected for r in res for item in r), \
        "the tiny model recognised nothing: the comparison shows nothing"
    engine.forget()
    progress, moved = [0], threading.Condition()

    def stream(i):
        with moved:
            assert moved.wait_for(lambda: progress[0] >= STREAMS[i][0], WAIT)
        out = []
        for chunk, final in streams[i]:
            out.append(step(recs[i], chunk, final))
            if i == 0:
                with moved:
                    progress[0] += 1
                    moved.notify_all()
        return out

    results = on_threads(stream, len(STREAMS))
    for i, r in enumerate(recs):
        assert results[i] == expected[i], "stream %d differs from its single calls" % i
        assert not close(r.cache, expected_caches[i]), "stream %d's cache" % i
    chunks = sum(len(s) for s in streams)
    in_passes = sum(len(p) for p in engine.passes)
    assert engine.passes and all(len(p) >= 2 for p in engine.passes)
    assert all(len({id(c) for c in p}) == len(p) for p in engine.passes)
    assert len(engine.calls) + in_passes == chunks


def test_which_queued_calls_join_a_pass(model_dirs, engine_pass):
    """Behind a held call: the oldest queued call and, in arrival order, the
    calls of other streams with the same options, up to the setting; none of
    a stream passed over, so a stream's chunks keep their order."""
    recs, probe = recognizers(model_dirs["stream"], 6)
    holder, a, b, c, d, e = recs
    drevant.set_stream_batching(3)
    chunks = {r: pieces(i, [9600, 9600]) for i, r in enumerate(recs)}
    engine = engine_pass
    engine.forget()
    engine.hold = holder.cache
    held = in_thread(lambda: step(holder, *chunks[holder][0]))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    order = []

    def queue(r, n):
        order.append(in_thread(lambda: step(r, *chunks[r][n])))
        probe.wait()

    queue(a, 0)
    queue(b, 0)
    a_again = in_thread(lambda: step(a, *chunks[a][1]))  # a second caller of stream a
    probe.wait()
    c.encoder_chunk_look_back = 2  # other options: c is passed over
    queue(c, 0)
    c.encoder_chunk_look_back = 4
    queue(d, 0)
    queue(e, 0)
    c_again = in_thread(lambda: step(c, *chunks[c][1]))
    probe.wait()
    engine.release.set()
    finished(held, *order, a_again, c_again, wait=WAIT)

    names = {id(r.cache): n for n, r in zip("habcde", recs)}
    assert [[names[id(x)] for x in p] for p in engine.passes] == [list("abd"), list("ae")]
    assert [names[id(x)] for x in engine.calls] == list("hcc")


@pytest.mark.parametrize("switch", ["batching", "threads"])
def test_settings_switched_mid_flight(model_dirs, engine_pass, switch):
    """Calls already queued when batching goes off run alone; when engine
    threads go off they still run on the engine thread, in one pass."""
    recs, probe = recognizers(model_dirs["stream"], 4)
    chunks = [pieces(i, [9600]) for i in range(4)]
    expected, _ = one_by_one(recs, chunks)
    engine = engine_pass
    engine.forget()
    engine.hold = recs[0].cache
    first = in_thread(lambda: step(recs[0], *chunks[0][0]))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    rest = []
    for i in (1, 2, 3):
        rest.append(in_thread(lambda i=i: step(recs[i], *chunks[i][0])))
        probe.wait()
    if switch == "batching":
        drevant.set_stream_batching(0)
    else:
        drevant.set_engine_threads(False)
    engine.release.set()
    outs = finished(first, *rest, wait=WAIT)
    assert [o.get("result") for o in outs] == [e[0] for e in expected]
    assert len(engine.passes) == (0 if switch == "batching" else 1)


def test_a_stream_switched_between_passes_and_single_calls(model_dirs, engine):
    """Rounds of one chunk per stream, the settings changed between rounds:
    passes, batching off, engine threads off, passes again."""
    n = 4
    recs, _ = recognizers(model_dirs["stream"], n)
    streams = [pieces(i, [9600] * 7 + [6000]) for i in range(n)]
    expected, _ = one_by_one(recs, streams)
    plan = [(True, 8), (True, 0), (False, 8), (True, 4), (True, 1), (True, 8), (False, 0),
            (True, 8)]
    rounds = iter(plan)

    def next_round():
        threads, batching = next(rounds, (True, 8))
        drevant.set_engine_threads(threads)
        drevant.set_stream_batching(batching)

    next_round()
    barrier = threading.Barrier(n, action=next_round)

    def stream(i):
        out = []
        for chunk, final in streams[i]:
            out.append(step(recs[i], chunk, final))
            barrier.wait(WAIT)
        return out

    assert on_threads(stream, n) == expected


def test_a_failed_pass_runs_each_call_alone(model_dirs, engine_pass, monkeypatch):
    """A pass that raises after computing changed no cache: each call then
    runs alone and its caller gets its own outcome, here one engine error."""
    module = pass_module()
    recs, probe = recognizers(model_dirs["stream"], 4)
    holder, a, b, bad = recs
    chunks = [pieces(i, [9600, 9600, 9600]) for i in range(4)]
    expected, expected_caches = one_by_one(recs, chunks)
    step_once = module.Batcher._step

    def failing(batcher, rows, index):
        step_once(batcher, rows, index)
        raise RuntimeError("injected")

    monkeypatch.setattr(module.Batcher, "_step", failing)
    engine = engine_pass
    engine.forget()
    engine.hold = holder.cache
    inner = funasr.AutoModel.generate

    def refusing(model, **kwargs):
        if kwargs["cache"] is bad.cache:
            raise ValueError("refused")
        return inner(model, **kwargs)

    monkeypatch.setattr(funasr.AutoModel, "generate", refusing)
    held = in_thread(lambda: step(holder, *chunks[0][0]))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    queued = []
    for i in (1, 2, 3):
        queued.append(in_thread(lambda i=i: step(recs[i], *chunks[i][0])))
        probe.wait()
    engine.release.set()
    outs = finished(held, *queued, wait=WAIT)
    assert len(engine.passes) == 1 and len(engine.passes[0]) == 3
    assert [o.get("result") for o in outs[:3]] == [e[0] for e in expected[:3]]
    error = outs[3]["error"]
    assert isinstance(error, RuntimeError) and str(error) == "FunASR识别失败: refused"
    # The rest of each stream, in passes again: the caches were left right.
    monkeypatch.setattr(module.Batcher, "_step", step_once)
    engine.hold = None
    rest = on_threads(lambda i: [step(recs[i], c, f) for c, f in chunks[i][1:]], 3)
    assert rest == [e[1:] for e in expected[:3]]
    for i in range(3):
        assert not close(recs[i].cache, expected_caches[i]), "stream %d's cache" % i


@pytest.mark.parametrize("case, level, reason", [
    ("version", "info", "engine version 1.4.16 is not among the checked ones (0.0)"),
    ("check", "warning", "its batched pass differs from single calls: stream 2 differs"),
    ("check raises", "warning", "its self-check raised ValueError: broken"),
])
def test_a_model_that_does_not_batch(model_dirs, engine_pass, log, monkeypatch, case, level,
                                     reason):
    module = pass_module()
    log.records.clear()
    if case == "version":
        monkeypatch.setattr(module, "CHECKED_VERSIONS", frozenset({"0.0"}))
    elif case == "check":
        monkeypatch.setattr(module.Batcher, "check", lambda self: "stream 2 differs")
    else:
        def broken(self):
            raise ValueError("broken")
        monkeypatch.setattr(module.Batcher, "check", broken)
    recs, probe = recognizers(model_dirs["stream"], 4)
    recs += recognizers(model_dirs["stream"], 1)[0]  # acquired again: no second line
    lines = [(lv, m) for lv, m in log.records if NO_BATCH in m]
    assert lines == [(level, "FunASR model %s%s%s" % (model_dirs["stream"], NO_BATCH, reason))]
    engine = engine_pass
    engine.forget()
    engine.hold = recs[0].cache
    first = in_thread(lambda: recs[0].generate(pieces(0, [9600])[0][0]))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    rest = []
    for r in recs[1:4]:
        rest.append(in_thread(lambda r=r: r.generate(pieces(1, [9600])[0][0])))
        probe.wait()
    engine.release.set()
    assert all("result" in o for o in finished(first, *rest, wait=WAIT))
    assert engine.passes == [] and len(engine.calls) == 4
    assert [(lv, m) for lv, m in log.records if NO_BATCH in m] == lines


def test_interrupt_withdraws_a_queued_call_and_drops_one_in_a_pass(model_dirs, engine_pass):
    """Ctrl-C in a caller whose call waits in the queue withdraws it (it never
    reaches the engine); in a caller whose call is in a running pass, the pass
    runs to its end for everyone and that caller's result is dropped."""
    recs, probe = recognizers(model_dirs["stream"], 4)
    holder, a, b, me = recs
    chunk = pieces(3, [9600])[0][0]
    engine = engine_pass
    engine.forget()
    main = threading.main_thread().ident

    def interrupt_once_queued():
        probe.wait()
        signal.pthread_kill(main, signal.SIGINT)

    # Queued behind a held call: withdrawn.
    engine.hold = holder.cache
    held = in_thread(lambda: holder.generate(chunk))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    callers = [in_thread(lambda r=r: r.generate(chunk)) for r in (a,)]
    probe.wait()
    threading.Thread(target=interrupt_once_queued, daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        me.generate(chunk)
    engine.release.set()
    finished(held, *callers, wait=WAIT)
    assert me.cache == {} and all(me.cache is not c for c in engine.calls)
    assert all(me.cache is not c for p in engine.passes for c in p)

    # In a running pass: dropped, the others get theirs.
    engine.forget()
    engine.hold, engine.release = holder.cache, threading.Event()
    engine.entered.clear()
    engine.hold_pass = True
    engine.on_pass = lambda: signal.pthread_kill(main, signal.SIGINT)
    held = in_thread(lambda: holder.generate(chunk))
    assert engine.entered.wait(WAIT)
    probe.wait()  # the held call's
    other = in_thread(lambda: b.generate(chunk))
    probe.wait()
    threading.Thread(target=lambda: (probe.wait(), engine.release.set()), daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        me.generate(chunk)
    assert engine.pass_entered.is_set()
    engine.pass_release.set()
    outs = finished(held, other, wait=WAIT)
    assert "result" in outs[1]
    assert [[id(c) for c in p] for p in engine.passes] == [[id(b.cache), id(me.cache)]]


def test_a_forked_child_batches_with_its_own_engine_thread(model_dirs):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, sys, threading
        import numpy as np
        import models.drevant as d
        sys.path.insert(0, %r)
        from helpers import speech
        d.logger = type("Q", (), {"info": print, "warning": print, "error": print,
                                  "debug": lambda s, m: None})()
        d.set_engine_threads(True)
        d.set_stream_batching(8)
        recs = [d.ParaformerStreamASR(model_path=%r) for _ in range(4)]
        x = np.round(speech(1.2, 7) * 32767).astype(np.int16)
        chunks = [x[:9600], x[9600:]]

        def run(results):
            threads = [threading.Thread(target=lambda i=i: results.__setitem__(
                i, [r["text"] for c in chunks for r in recs[i].generate(c)])) for i in range(4)]
            for t in threads: t.start()
            for t in threads: t.join(60)
            for r in recs: r.reset()
            return results

        parent = run([None] * 4)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if run([None] * 4) == parent and d.get_stream_batching() == 8 else 3)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status), run([None] * 4) == parent)
    """ % (str(pathlib.Path(__file__).parent), model_dirs["stream"]))],
        capture_output=True, text=True, timeout=600)
    assert proc.stdout.split()[-3:] == ["child", "0", "True"], proc.stdout + proc.stderr
