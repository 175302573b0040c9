"""One call at a time into each engine model: the per-model lock around every
call into an engine model's generate, from all three classes."""
import gc
import os
import sys
import threading
import time
import weakref

import pytest

import funasr

from engine_calls import (LOUD, WAIT, Gate, answer_for, in_thread, instances, interrupt,
                          recognizers, when_main_waits)


class Quiet:
    def info(self, msg):
        pass

    debug = error = info


@pytest.fixture(autouse=True)
def quiet(drevant, monkeypatch):
    monkeypatch.setattr(drevant, "logger", Quiet())


@pytest.fixture
def switch_often():
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(saved)


def test_calls_into_one_model_never_mix(drevant, engine, switch_often, engine_threads):
    """Like the engine, generate keeps its call's options on the model and
    yields in mid-call; no call may see another's."""
    model = funasr.AutoModel(model="shared")
    mixed, inside = [], []

    def respond(m, kwargs):
        m.options = kwargs
        inside.append(1)
        if len(inside) > 1:
            mixed.append("overlap")
        for _ in range(3):
            time.sleep(0)
        if m.options is not kwargs:
            mixed.append("state")
        if "cache" in m.options:
            m.options["cache"]["calls"] = m.options["cache"].get("calls", 0) + 1
        inside.pop()
        return answer_for(kwargs)

    model.respond = respond
    streams = []

    def worker(kind):
        insts = instances(drevant, model)
        if kind == "stream":
            streams.append(insts["stream"])
        for _ in range(25):
            if kind == "stream":
                insts["stream"].generate(LOUD)
            elif kind == "offline":
                insts["offline"].generate(LOUD)
            else:
                assert insts["punctuation"].generate("你好世界") == "你好世界。"

    threads = [in_thread(lambda k=k: worker(k)) for k in ("stream", "offline", "punctuation")
               for _ in range(3)]
    for t, _ in threads:
        t.join(60)
    assert [out for _, out in threads if "error" in out] == []
    assert not any(t.is_alive() for t, _ in threads)
    assert mixed == []
    assert [s.cache["calls"] for s in streams] == [25] * 3


def blocked_in(drevant, name):
    """A recognizer of each class on a new model, and a thread that is now
    stopped inside that model's generate."""
    model = funasr.AutoModel(model=name)
    gate = Gate()
    model.respond = gate
    calls = recognizers(drevant, model)
    holder = in_thread(calls["stream"])
    assert gate.entered.wait(WAIT)
    return model, gate, calls, holder


@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_generate_is_looked_up_before_the_lock(drevant, engine, kind):
    """Only the call itself is inside the model's lock: an engine whose
    generate is a property that a caller inside the model waits for (here:
    until a second caller has looked generate up) goes on."""
    looked_up, entered = threading.Event(), threading.Event()
    first = []

    class Model:
        @property
        def generate(self):
            if first and threading.current_thread() is not first[0]:
                looked_up.set()
            return self._generate

        def _generate(self, **kwargs):
            if threading.current_thread() is first[0]:
                entered.set()
                if not looked_up.wait(3):
                    raise AssertionError("the second lookup waited for the lock")
            return answer_for(kwargs)

    calls = recognizers(drevant, Model())
    expected = "你好世界。" if kind == "punctuation" else [{"text": "好"}]
    holder = threading.Thread(target=lambda: out.append(calls[kind]()), daemon=True)
    out = []
    first.append(holder)
    holder.start()
    assert entered.wait(WAIT)
    assert calls[kind]() == expected
    holder.join(WAIT)
    assert out == [expected]


def test_other_models_go_on_while_one_is_blocked(drevant, engine):
    model_a, gate, calls_a, holder = blocked_in(drevant, "a")
    waiters = [in_thread(calls_a[kind]) for kind in ("stream", "offline", "punctuation")]
    model_b = funasr.AutoModel(model="b")
    model_b.respond = lambda m, kwargs: answer_for(kwargs)
    for kind, call in recognizers(drevant, model_b).items():
        t, out = in_thread(call)
        t.join(WAIT)
        assert not t.is_alive() and "error" not in out, kind
    assert gate.calls == 1  # the others still wait for model a
    gate.open.set()
    for t, out in [holder] + waiters:
        t.join(WAIT)
        assert not t.is_alive() and "error" not in out
    assert gate.calls == 4


def test_waiting_lets_other_threads_run(fresh):
    """A thread waiting for a model's lock does not hold the interpreter lock:
    this thread runs meanwhile and lets the holder go (if the waiter held it,
    the process would stop here, and the alarm end it)."""
    proc = fresh("""
        import signal, threading
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
        signal.alarm(30)
        entered, release, looked = threading.Event(), threading.Event(), threading.Event()
        class Looked(funasr.AutoModel):
            @property
            def generate(self):
                if entered.is_set():
                    looked.set()
                return super().generate
        def respond(m, kwargs):
            entered.set()
            release.wait(30)
            return [{"text": "ok"}]
        a, b = d.ParaformerStreamASR(), d.ParaformerStreamASR()
        a.model = b.model = Looked(model="m")
        a.model.respond = respond
        chunk = np.full(160, 0.5, np.float32)
        holder = threading.Thread(target=a.generate, args=(chunk,))
        holder.start()
        entered.wait(30)
        waiter = threading.Thread(target=b.generate, args=(chunk,))
        waiter.start()
        looked.wait(30)  # the waiter asks for the model's lock next
        release.set()
        holder.join(30)
        waiter.join(30)
        print(holder.is_alive(), waiter.is_alive(), len(funasr.engine.calls))
    """)
    assert proc.stdout.split() == ["False", "False", "2"]


@pytest.mark.parametrize("outer, inner", [("stream", "offline"), ("offline", "punctuation"),
                                          ("punctuation", "stream")])
def test_reentrant_call_on_the_same_thread(drevant, engine, outer, inner):
    model = funasr.AutoModel(model="m")
    calls = recognizers(drevant, model)
    depth = []

    def respond(m, kwargs):
        depth.append(1)
        try:
            if len(depth) == 1:
                assert calls[inner]() in ([{"text": "好"}], "你好世界。")
            return answer_for(kwargs)
        finally:
            depth.pop()

    model.respond = respond
    t, out = in_thread(calls[outer])
    t.join(WAIT)
    assert not t.is_alive(), "the inner call waits for its own thread"
    assert "error" not in out
    assert len(funasr.engine.calls) == 2


@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
@pytest.mark.parametrize("exc", [ValueError, KeyboardInterrupt])
def test_released_after_the_engine_raises(drevant, engine, kind, exc):
    model = funasr.AutoModel(model="m")
    calls = recognizers(drevant, model)
    raised = []

    def respond(m, kwargs):
        if not raised:
            raised.append(1)
            raise exc("engine stops")
        return answer_for(kwargs)

    model.respond = respond
    expected = {ValueError: RuntimeError if kind != "punctuation" else None}.get(exc, exc)
    if expected is None:
        assert calls[kind]() == "你好世界"
    else:
        with pytest.raises(expected):
            calls[kind]()
    # From another thread: the raising thread must not still own the lock.
    t, out = in_thread(calls[kind])
    t.join(WAIT)
    assert not t.is_alive() and "error" not in out


def test_interrupt_while_waiting(drevant, engine):
    """Ctrl-C reaches a main thread that waits for a model's lock; the wait
    ends without entering the model and leaves the lock usable."""
    _, gate, calls, holder = blocked_in(drevant, "a")
    try:
        with when_main_waits(interrupt), pytest.raises(KeyboardInterrupt):
            calls["offline"]()
    finally:
        gate.open.set()
    holder[0].join(WAIT)
    assert gate.calls == 1
    t, out = in_thread(calls["punctuation"])
    t.join(WAIT)
    assert not t.is_alive() and out.get("result") == "你好世界。"


def test_lock_keeps_no_model_alive(drevant, engine):
    class Model:
        def generate(self, **kwargs):
            return answer_for(kwargs)

    model = Model()
    gone = weakref.ref(model)
    insts = instances(drevant, model)
    assert insts["stream"].generate(LOUD) == [{"text": "好"}]
    assert insts["offline"].generate(LOUD) == [{"text": "好"}]
    assert insts["punctuation"].generate("你好世界") == "你好世界。"
    for inst in insts.values():
        inst.model = None
    del model
    gc.collect()
    assert gone() is None


# The address sanitizer cannot follow the unwinding with which the
# interpreter ends a thread at exit through the uninstrumented interpreter's
# frames: the ended threads' stacks stay poisoned, and the next thread that
# reuses one trips a false report in the interpreter's own code.
@pytest.mark.skipif(os.environ.get("DREVANT_SANITIZED") == "1",
                    reason="threads ended by pthread_exit confuse the address sanitizer")
@pytest.mark.parametrize("kind, samples", [("stream", 160), ("stream", 1 << 16),
                                           ("offline", 160), ("punctuation", 0),
                                           ("construct", 0)])
@pytest.mark.parametrize("clear_atexit", [False, True], ids=["atexit", "atexit-cleared"])
def test_daemon_threads_inside_at_exit(fresh, kind, samples, clear_atexit):
    """Daemon threads inside a call into one engine model, waiting for it, or
    constructing a model under the class lock when the interpreter exits: the
    interpreter ends them where they ask for the interpreter lock back, and
    the process exits cleanly, whether or not the exit callbacks run."""
    code = """
        import atexit, threading, time
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                                  "debug": lambda s, m: None})()
        def respond(m, kwargs):
            time.sleep(0.001)
            if "punc_threshold" in kwargs:
                return [{"text": kwargs["input"]}]
            return [{"text": "ok"}]
        KIND, SAMPLES, CLEAR = %r, %d, %r
        started = threading.Barrier(5)
        if KIND == "construct":
            funasr.engine.on_construct = lambda kwargs: time.sleep(0.001)
            n = iter(range(10 ** 9))
            def step():
                d.ParaformerStreamASR(model="m%%d" %% next(n))
        else:
            inst = {"stream": d.ParaformerStreamASR, "offline": d.ParaformerOfflineASR,
                    "punctuation": d.PunctuationModel}[KIND]()
            if KIND != "stream":
                inst.load()
            inst.model.respond = respond
            arg = "你好" if KIND == "punctuation" else np.full(SAMPLES, 0.5, np.float32)
            def step():
                inst.generate(arg)
        def loop():
            started.wait()
            while True:
                step()
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        if CLEAR:
            atexit._clear()
        print("exiting")
    """ % (kind, samples, clear_atexit)
    for _ in range(3):
        proc = fresh(code, check=False)
        assert (proc.returncode, proc.stdout.split()) == (0, ["exiting"]), proc.stderr[-2000:]
