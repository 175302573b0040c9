"""Live streams on Ray workers: every answer equals the same stream run in
this process; refusals change nothing; a worker or a node that dies loses
its own streams only; a drain moves streams without changing their results."""
import dataclasses
import os
import signal
import threading
import time

import numpy as np
import pytest
import ray

import live_streams as ls
from helpers import assert_same, drevant, speech, without_keys

CHUNK = 9_600  # 600 ms
A, B = {"node_a": 0.01}, {"node_b": 0.01}


def chunks(seed, n=5):
    """A voiced int16 stream of n chunks; the last one is final."""
    x = np.round(speech(n * CHUNK / 16000, seed) * 32767).astype(np.int16)
    return [(x[i * CHUNK:(i + 1) * CHUNK], i == n - 1) for i in range(n)]


def in_process(model_dir, stream):
    """The answers of the same stream on a recognizer in this process."""
    asr = drevant.ParaformerStreamASR(model_path=model_dir)
    return [without_keys(asr.generate(c, is_final=f)) for c, f in stream]


@pytest.fixture(scope="module")
def reference(model_dir):
    """seed -> in-process answers, computed once per seed."""
    cache = {}

    def get(seed, n=5):
        if (seed, n) not in cache:
            cache[seed, n] = in_process(model_dir, chunks(seed, n))
        return cache[seed, n]

    return get


def feed_all(router, sid, stream, start=0):
    return [without_keys(router.feed(sid, k, c, f)) for k, (c, f) in enumerate(stream) if k >= start]


def check_equal(got, want, what):
    assert len(got) == len(want), what
    for k, (g, w) in enumerate(zip(got, want)):
        assert_same(g, w, "%s, chunk %d" % (what, k))


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %g s" % (what, timeout))
        time.sleep(0.05)


def test_streams_on_two_nodes_equal_in_process(shared_router, reference):
    router = shared_router
    assert len({ray.get(router.handle(i).info.remote())["node_id"] for i in (0, 1)}) == 2
    sids = [router.open() for _ in range(4)]
    assert router.loads() == [2, 2]
    assert [router.where(s) for s in sids] == [0, 1, 0, 1]
    got = {}

    def run(n, sid):
        got[n] = feed_all(router, sid, chunks(n))

    threads = [threading.Thread(target=run, args=(n, s)) for n, s in enumerate(sids)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for n in range(4):
        assert n in got, "stream %d did not finish (its thread's error is above)" % n
        check_equal(got[n], reference(n), "stream %d" % n)
    assert any(item["text"] for r in got.values() for res in r for item in res)
    assert router.loads() == [0, 0], "a final chunk ends the stream"


C1 = chunks(7)[1][0]
# What replaces chunk 1's arguments (sid, seq, audio, is_final), and the refusal.
REFUSED = {
    "chunk 0 again": (dict(seq=0), ls.OutOfOrder),
    "chunk 2 before 1": (dict(seq=2), ls.OutOfOrder),
    "negative seq": (dict(seq=-1), ls.BadChunk),
    "seq a bool": (dict(seq=True), ls.BadChunk),
    "seq a str": (dict(seq="1"), ls.BadChunk),
    "audio a list": (dict(audio=C1.tolist()), ls.BadChunk),
    "audio empty": (dict(audio=C1[:0]), ls.BadChunk),
    "audio of three dimensions": (dict(audio=C1.reshape(2, -1, 2)), ls.BadChunk),
    "audio of objects": (dict(audio=C1.astype(object)), ls.BadChunk),
    "audio of bools": (dict(audio=C1 > 0), ls.BadChunk),
    "audio with NaN": (dict(audio=np.where(C1 > 9000, np.nan, C1 / 32768.0)), ls.BadChunk),
    "audio too long": (dict(audio=np.resize(C1, 30 * 16000 + 1)), ls.BadChunk),
    "is_final a str": (dict(is_final="yes"), ls.BadChunk),
    "unknown stream": (dict(sid="no-such-stream"), ls.UnknownStream),
    "stream id not a str": (dict(sid=7), ls.UnknownStream),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_chunk_changes_nothing(shared_router, reference, case):
    """Chunk 1 of a stream goes wrong; the stream and another one on the
    same worker then finish equal to their in-process results."""
    router = shared_router
    bad, error = REFUSED[case]
    stream, other = chunks(7), chunks(8)
    sid, filler, oid = router.open(), router.open(), router.open()
    router.close(filler)
    assert router.where(sid) == router.where(oid)
    first = [without_keys(router.feed(sid, 0, *stream[0])),
             without_keys(router.feed(oid, 0, *other[0]))]
    call = dict(dict(sid=sid, seq=1, audio=stream[1][0], is_final=False), **bad)
    with pytest.raises(error):
        router.feed(call["sid"], call["seq"], call["audio"], call["is_final"])
    check_equal([first[0]] + feed_all(router, sid, stream, start=1), reference(7), case)
    check_equal([first[1]] + feed_all(router, oid, other, start=1), reference(8), case + ", other")


@pytest.mark.parametrize("end", ["final chunk", "close"])
def test_ended_stream_is_unknown(shared_router, end):
    router = shared_router
    stream = chunks(9, 2)
    sid = router.open()
    router.feed(sid, 0, *stream[0])
    if end == "close":
        router.close(sid)
    else:
        router.feed(sid, 1, *stream[1])
    with pytest.raises(ls.UnknownStream):
        router.feed(sid, 2, *stream[1])
    with pytest.raises(ls.UnknownStream):
        router.close(sid)
    assert router.loads() == [0, 0]


def test_missing_model_is_refused_at_start(cluster, settings, tmp_path):
    bad = dataclasses.replace(settings, model_path=str(tmp_path / "nowhere"), ncpu=1)
    with pytest.raises(ls.WorkerStartError, match="model files missing on node 127.0.0.[34]"):
        ls.start_workers(bad, 1, start_timeout=60)
    # and one that no node can hold says what it asked for
    huge = dataclasses.replace(settings, ncpu=64)
    with pytest.raises(ls.WorkerStartError, match="64 free CPUs"):
        ls.start_workers(huge, 1, start_timeout=2)


def open_fed(router, seeds, upto):
    """Streams opened one after another (so spread over the workers in turn)
    and fed their chunks before `upto`; {seed: (stream id, answers)}."""
    out = {}
    for seed in seeds:
        out[seed] = (router.open(), [])
    for seed, (sid, got) in out.items():
        got += [without_keys(router.feed(sid, k, *chunks(seed)[k])) for k in range(upto)]
    return out


def finish(router, streams, seed, upto, reference):
    sid, got = streams[seed]
    got = got + feed_all(router, sid, chunks(seed), start=upto)
    check_equal(got, reference(seed), "stream %d" % seed)


def test_worker_killed_mid_stream(make_router, settings, reference):
    router = make_router(dataclasses.replace(settings, max_restarts=1), A, B)
    pid = ray.get(router.handle(0).info.remote())["pid"]
    streams = open_fed(router, [20, 21, 22, 23], 2)  # 20 and 22 on worker 0
    assert [router.where(streams[s][0]) for s in streams] == [0, 1, 0, 1]

    os.kill(pid, signal.SIGKILL)
    t0 = time.monotonic()
    with pytest.raises(ls.StreamLost, match="unavailable"):
        router.feed(streams[20][0], 2, *chunks(20)[2])
    assert time.monotonic() - t0 < 10, "the killed worker's stream waited for its error"
    with pytest.raises(ls.StreamLost):  # and stays lost
        router.feed(streams[20][0], 3, *chunks(20)[3])

    fresh = router.open()
    assert router.where(fresh) == 1, "a new stream went to the dead worker"
    check_equal(feed_all(router, fresh, chunks(24)), reference(24), "new stream")
    for seed in (21, 23):
        finish(router, streams, seed, 2, reference)

    # Ray brings the worker back empty: its old stream is refused, new ones go there.
    wait_for(lambda: router.live()[0], 60, "the killed worker back")
    assert ray.get(router.handle(0).info.remote())["pid"] != pid
    with pytest.raises(ls.StreamLost, match="restarted"):
        router.feed(streams[22][0], 2, *chunks(22)[2])
    again = router.open()
    assert router.where(again) == 0
    check_equal(feed_all(router, again, chunks(25)), reference(25), "stream on the restarted worker")


def test_node_killed_mid_stream(cluster, make_router, settings, reference):
    from conftest import add_node, kill_node

    node = add_node(cluster, "c")
    cluster.wait_for_nodes()
    router = make_router(settings, {"node_c": 0.01}, A)
    streams = open_fed(router, [30, 31, 32, 33], 2)  # 30 and 32 on node c

    kill_node(cluster, node)
    t0 = time.monotonic()
    for seed in (30, 32):
        with pytest.raises(ls.StreamLost):
            router.feed(streams[seed][0], 2, *chunks(seed)[2])
    assert time.monotonic() - t0 < 15, "the lost node's streams waited for their error"
    fresh = router.open()
    assert router.where(fresh) == 1
    check_equal(feed_all(router, fresh, chunks(34)), reference(34), "new stream")
    for seed in (31, 33):
        finish(router, streams, seed, 2, reference)


def test_drain_moves_streams_between_chunks(make_router, settings, reference):
    router = make_router(settings, A, B)
    streams = open_fed(router, [40, 41, 42, 43], 2)
    assert router.drain(0) == 2
    assert router.loads() == [0, 4]
    assert {router.where(sid) for sid, _ in streams.values()} == {1}
    extra = router.open()
    assert router.where(extra) == 1, "a new stream went to the draining worker"
    router.close(extra)

    # With no other worker to take them, a drain leaves the streams in place.
    assert router.drain(1) == 0
    assert router.loads() == [0, 4]
    router.resume(0)

    # A drain while the streams send their chunks: each move falls between two.
    go = threading.Barrier(5)
    errors = []

    def run(seed):
        try:
            go.wait(30)
            finish(router, streams, seed, 2, reference)
        except BaseException as exc:  # reported below
            errors.append((seed, exc))

    threads = [threading.Thread(target=run, args=(s,)) for s in streams]
    for t in threads:
        t.start()
    go.wait(30)
    moved = router.drain(1)
    for t in threads:
        t.join(120)
    assert not errors, errors
    assert 0 <= moved <= 4
    assert router.loads() == [0, 0]


def test_engine_failure_loses_that_stream_only(model_dir, reference):
    """The worker class itself, in this process: a chunk on which the engine
    fails ends its stream (its cache may be half-updated); another stream on
    the same engine model goes on equal."""
    worker = ls.StreamWorker(model_dir, engine_threads=False)
    inc = worker.open("bad")
    worker.open("good")
    stream, other = chunks(50), chunks(51)
    got = [without_keys(worker.feed("good", inc, 0, *other[0]))]
    asr = worker._streams["bad"].asr

    class Failing:
        def generate(self, **kw):
            raise ValueError("out of memory, say")

    asr.model = Failing()
    with pytest.raises(ls.StreamLost, match="the engine failed on chunk 0: .*out of memory, say"):
        worker.feed("bad", inc, 0, *stream[0])
    with pytest.raises(ls.UnknownStream):
        worker.feed("bad", inc, 1, *stream[1])
    got += [without_keys(worker.feed("good", inc, k, *other[k])) for k in range(1, len(other))]
    check_equal(got, reference(51), "the other stream")
    with pytest.raises(ls.StreamLost, match="restarted"):
        worker.feed("good", "an earlier incarnation", 0, *other[0])
