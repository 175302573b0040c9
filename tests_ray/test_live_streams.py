"""Live streams on Ray workers: every answer equals the same stream run in
this process; refusals change nothing; a worker or a node that dies loses
its own streams only; a drain moves streams without changing their results."""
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


def test_streams_on_two_nodes_equal_in_process(make_router, settings, reference):
    router = make_router(settings, A, B)
    sids = [router.open() for _ in range(4)]
    assert router.loads() == [2, 2]
    assert sorted(router.where(s) for s in sids) == [0, 0, 1, 1]
    got = {}

    def run(n, sid):
        got[n] = feed_all(router, sid, chunks(n))

    threads = [threading.Thread(target=run, args=(n, s)) for n, s in enumerate(sids)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    for n in range(4):
        check_equal(got[n], reference(n), "stream %d" % n)
    assert any(item["text"] for r in got.values() for res in r for item in res)
    assert router.loads() == [0, 0], "a final chunk ends the stream"
