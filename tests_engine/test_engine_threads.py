"""Engine threads on the real engine: with `set_engine_threads(True)` every
call into an engine model runs on that model's own engine thread, one at a
time, and the results are those of the same calls made one after another.

A recorder installed as the shared engine model's own `generate` (the module
looks `generate` up on the model object at every call) notes, at every entry,
the thread it runs on, the stream's `cache` dict and how many calls are
inside the model at once."""
import threading

import numpy as np
import pytest

from helpers import conversation, differences, drevant, speech, without_keys

CHUNK = 9_600  # 600 ms
STREAMS = 16
CHUNKS = 6


@pytest.fixture(autouse=True)
def engine_threads_off():
    """Every test starts, and leaves the module, with engine threads off."""
    drevant.set_engine_threads(False)
    yield
    drevant.set_engine_threads(False)


class Recorder:
    """Wraps one engine model's generate. calls: (thread ident, id of the
    cache argument) per entry; most: the most calls inside at once."""

    def __init__(self, model):
        self.model = model
        self.inner = model.generate
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)  # notified at every entry
        self.calls = []
        self.inside = 0
        self.most = 0
        model.generate = self

    def __call__(self, *args, **kwargs):
        with self.lock:
            self.calls.append((threading.get_ident(), id(kwargs.get("cache"))))
            self.arrived.notify_all()
            self.inside += 1
            self.most = max(self.most, self.inside)
        try:
            return self.inner(*args, **kwargs)
        finally:
            with self.lock:
                self.inside -= 1

    def take(self):
        with self.lock:
            calls, self.calls, self.most = self.calls, [], 0
        return calls

    def remove(self):
        del self.model.generate


@pytest.fixture
def recorder():
    made = []

    def install(model):
        made.append(Recorder(model))
        return made[-1]

    yield install
    for r in made:
        r.remove()


def a_stream(seed):
    """CHUNKS voiced int16 chunks of a stream's own audio, the last one final."""
    x = np.round(speech(CHUNKS * CHUNK / 16000, 300 + seed) * 32767).astype(np.int16)
    return [(x[i * CHUNK:(i + 1) * CHUNK], i == CHUNKS - 1) for i in range(CHUNKS)]


def step(asr, chunk, final):
    return without_keys(asr.generate(chunk, is_final=final))


def on_threads(n, work):
    """Runs work(i) on n threads released together; returns (results, the
    threads' idents)."""
    results = [None] * n
    idents = [None] * n
    errors = []
    start = threading.Barrier(n)

    def worker(i):
        idents[i] = threading.get_ident()
        try:
            start.wait()
            results[i] = work(i)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results, idents


@pytest.fixture
def streams(model_dirs):
    """(recognizers sharing one engine model, their streams, each stream's
    results when the streams run one after another)."""
    recognizers = [drevant.ParaformerStreamASR(model_path=model_dirs["stream"])
                   for _ in range(STREAMS)]
    assert all(r.model is recognizers[0].model for r in recognizers)
    chunks = [a_stream(s) for s in range(STREAMS)]
    sequential = []
    for asr, stream in zip(recognizers, chunks):
        sequential.append([step(asr, c, f) for c, f in stream])
        asr.reset()
    assert any(item["text"] for res in sequential for r in res for item in r), \
        "the tiny model recognised nothing: the comparison shows nothing"
    return recognizers, chunks, sequential


def assert_one_engine_thread(calls, callers, what):
    threads = {ident for ident, _ in calls}
    assert len(threads) == 1, "%s: the engine calls ran on %d threads" % (what, len(threads))
    assert not threads & (set(callers) | {threading.main_thread().ident}), \
        "%s: the engine calls ran on a caller's thread, not an engine thread" % what


def test_streams_on_one_model_run_on_one_engine_thread(streams, recorder):
    recognizers, chunks, sequential = streams
    rec = recorder(recognizers[0].model)
    drevant.set_engine_threads(True)
    assert drevant.get_engine_threads() is True
    for round_ in range(2):
        results, callers = on_threads(
            STREAMS, lambda i: [step(recognizers[i], c, f) for c, f in chunks[i]])
        most = rec.most
        calls = rec.take()
        for asr in recognizers:
            asr.reset()
        mixed = [i for i in range(STREAMS) if results[i] != sequential[i]]
        assert not mixed, "round %d: streams %s differ from their sequential results" % (
            round_, mixed)
        assert len(calls) == STREAMS * CHUNKS, "not every chunk reached the engine model"
        assert_one_engine_thread(calls, callers, "round %d" % round_)
        assert most == 1, "round %d: %d calls were inside the engine model at once" % (
            round_, most)


def test_speaker_mode_calls_on_one_set_of_models_run_on_one_engine_thread(model_dirs,
                                                                          recorder):
    def recognizer():
        return drevant.ParaformerOfflineASR(
            model_path=model_dirs["offline"], vad_model_path=model_dirs["vad"],
            punc_model_path=model_dirs["punc"], spk_model="cam++",
            spk_model_path=model_dirs["spk"], enable_spk=True)

    recognizers = [recognizer() for _ in range(STREAMS)]
    audios = [np.round(conversation(seed=10 + 3 * i) * 20000).astype(np.int16)
              for i in range(STREAMS)]
    sequential = [without_keys(r.generate(a, language="zh")) for r, a in zip(recognizers, audios)]
    shared = recognizers[0].model
    assert all(r.model is shared for r in recognizers)
    assert all(item.get("spk_list") for res in sequential for item in res), \
        "speaker mode gave no speaker segments: the comparison shows little"
    rec = recorder(shared)
    drevant.set_engine_threads(True)
    results, callers = on_threads(
        STREAMS, lambda i: without_keys(recognizers[i].generate(audios[i], language="zh")))
    for i in range(STREAMS):
        diff = differences(results[i], sequential[i])
        assert not diff, "call %d differs from its sequential result:\n  %s" % (
            i, "\n  ".join(diff[:8]))
    most = rec.most
    calls = rec.take()
    assert len(calls) == STREAMS
    assert_one_engine_thread(calls, callers, "speaker mode")
    assert most == 1, "%d calls were inside the engine model at once" % most


def test_switching_at_chunk_boundaries_of_live_streams(streams, recorder):
    """The switch flips between every two chunk rounds (on, off, on, ...):
    rounds with it on run on one engine thread, rounds with it off on each
    stream's own thread, and every stream still gets its sequential results."""
    recognizers, chunks, sequential = streams
    rec = recorder(recognizers[0].model)
    owner = {}  # id of a recognizer's cache dict -> the ident of its thread
    rounds = []  # (switch state, calls) per chunk round

    def between_rounds():
        rounds.append((drevant.get_engine_threads(), rec.take()))
        drevant.set_engine_threads(len(rounds) % 2 == 1)

    barrier = threading.Barrier(STREAMS, action=between_rounds)

    def work(i):
        owner[id(recognizers[i].cache)] = threading.get_ident()
        out = []
        for c, f in chunks[i]:
            barrier.wait()
            out.append(step(recognizers[i], c, f))
        barrier.wait()
        return out

    results, callers = on_threads(STREAMS, work)
    mixed = [i for i in range(STREAMS) if results[i] != sequential[i]]
    assert not mixed, "streams %s differ from their sequential results" % mixed
    rounds = rounds[1:]  # the first action runs before any chunk
    assert [on for on, _ in rounds] == [n % 2 == 0 for n in range(CHUNKS)]
    for n, (on, calls) in enumerate(rounds):
        assert len(calls) == STREAMS, "chunk round %d: not every chunk reached the model" % n
        if on:
            assert_one_engine_thread(calls, callers, "chunk round %d (on)" % n)
        else:
            strays = [c for c in calls if owner[c[1]] != c[0]]
            assert not strays, "chunk round %d (off): %d calls left their caller's thread" % (
                n, len(strays))


def test_switching_while_streams_run(streams, recorder):
    """A thread flips the switch whenever a call has reached the model since
    its last flip, while the streams run unsynchronised: calls made with it
    on and calls made with it off never meet inside the model, and every
    stream gets its sequential results."""
    recognizers, chunks, sequential = streams
    rec = recorder(recognizers[0].model)
    stop = threading.Event()

    def toggler():
        on, seen = False, 0
        while True:
            with rec.arrived:
                rec.arrived.wait_for(lambda: len(rec.calls) > seen or stop.is_set())
                seen = len(rec.calls)
            if stop.is_set():
                return
            on = not on
            drevant.set_engine_threads(on)

    flipper = threading.Thread(target=toggler)
    flipper.start()
    try:
        results, callers = on_threads(
            STREAMS, lambda i: [step(recognizers[i], c, f) for c, f in chunks[i]])
    finally:
        stop.set()
        with rec.arrived:
            rec.arrived.notify_all()
        flipper.join()
    mixed = [i for i in range(STREAMS) if results[i] != sequential[i]]
    assert not mixed, "streams %s differ from their sequential results" % mixed
    assert rec.most == 1, "%d calls were inside the engine model at once" % rec.most
    calls = rec.take()
    assert len(calls) == STREAMS * CHUNKS
    threads = {ident for ident, _ in calls}
    assert threads & set(callers) and threads - set(callers), \
        "the calls did not run both on their callers' threads and on an engine thread"
