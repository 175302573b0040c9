"""Engine threads: with the module's switch on, every call into an engine
model's generate runs on that model's own engine thread; everything else
stays on the caller's thread."""
import contextvars
import gc
import os
import sys
import threading
import weakref

import numpy as np
import pytest

import funasr

from engine_calls import (EXPECTED, LOUD, WAIT, Counted, Gate, answer_for, finished, in_thread,
                          interrupt, recognizers, when_main_waits)

ENGINE_THREAD = "models.drevant engine"


class ThreadLog:
    """A logger that records the thread of every message."""

    def __init__(self):
        self.threads = []

    def info(self, msg):
        self.threads.append(threading.current_thread())

    debug = error = info


@pytest.fixture(autouse=True)
def quiet(drevant, monkeypatch):
    log = ThreadLog()
    monkeypatch.setattr(drevant, "logger", log)
    return log


@pytest.fixture
def no_engine_thread():
    """No engine thread is left from earlier tests. One that idles still
    serves a worker keyed by its model's address, which a model made now may
    reuse: its first call would then start no thread."""
    for t in threading.enumerate():
        if t.name == ENGINE_THREAD:
            t.join(WAIT)
            assert not t.is_alive()


@pytest.fixture
def threads_on(drevant):
    drevant.set_engine_threads(True)
    yield
    drevant.set_engine_threads(False)


def test_switch(drevant):
    assert drevant.get_engine_threads() is False
    for bad in (0, 1, None, np.bool_(True), "yes"):
        with pytest.raises(TypeError, match=r"'enabled' must be bool, not (\w+\.)?%s$"
                           % type(bad).__name__):
            drevant.set_engine_threads(bad)
        assert drevant.get_engine_threads() is False
    assert drevant.set_engine_threads(True) is None
    try:
        assert drevant.get_engine_threads() is True
        with pytest.raises(TypeError):
            drevant.set_engine_threads(0)
        assert drevant.get_engine_threads() is True
    finally:
        drevant.set_engine_threads(False)
    assert drevant.get_engine_threads() is False


@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_only_the_engine_call_moves(drevant, engine, threads_on, quiet, monkeypatch, kind):
    """The engine call runs on the model's engine thread, a daemon; the
    lookup of generate, normalisation, logging and construction stay on the
    caller's thread."""
    where = {}

    class Model:
        @property
        def generate(self):
            where["lookup"] = threading.current_thread()
            return self._generate

        def _generate(self, **kwargs):
            where["engine"] = threading.current_thread()
            return answer_for(kwargs)

    original = drevant.normalize_audio

    def normalize(audio):
        where["normalize"] = threading.current_thread()
        return original(audio)

    monkeypatch.setattr(drevant, "normalize_audio", normalize)
    engine.on_construct = lambda kwargs: where.setdefault("construct", threading.current_thread())
    calls = recognizers(drevant, Model())
    me = threading.current_thread()
    assert calls[kind]() == EXPECTED[kind]
    engine_thread = where.pop("engine")
    assert engine_thread.name == ENGINE_THREAD and engine_thread.daemon
    assert engine_thread is not me
    assert set(where) == ({"lookup", "construct", "normalize"} if kind == "offline"
                          else {"lookup", "construct"})
    assert set(where.values()) == {me}
    assert set(quiet.threads) == {me}


def test_one_thread_per_model_in_arrival_order(drevant, engine, threads_on):
    """Calls into one model run one at a time on its thread, first in first
    out; another model's thread serves its calls meanwhile."""
    model_a = Counted(model="a")
    gate = Gate()
    model_a.respond = gate
    streams = [drevant.ParaformerStreamASR() for _ in range(4)]
    for s in streams:
        s.model = model_a
    chunks = [np.full(160, 0.1 * (i + 1), np.float32) for i in range(4)]
    first = in_thread(lambda: streams[0].generate(chunks[0]))
    assert gate.entered.wait(WAIT)
    waiting = []
    for i in (1, 2, 3):  # queued one after the other
        waiting.append(in_thread(lambda i=i: streams[i].generate(chunks[i])))
        model_a.looked_up(i + 1)

    model_b = funasr.AutoModel(model="b")
    threads_b = []
    model_b.respond = lambda m, kwargs: threads_b.append(threading.current_thread()) or [{"text": "b"}]
    other = drevant.ParaformerStreamASR()
    other.model = model_b
    assert other.generate(LOUD) == [{"text": "b"}]  # not held up by model a
    assert len(gate.seen) == 1

    gate.open.set()
    outs = finished(first, *waiting)
    assert [o.get("result") for o in outs] == [[{"text": "好"}]] * 4
    assert [float(x[0]) for x in gate.seen] == [float(c[0]) for c in chunks]
    (engine_b,) = threads_b
    assert engine_b.name == ENGINE_THREAD and engine_b.daemon
    (engine_a,) = set(gate.threads)
    assert engine_a.name == ENGINE_THREAD and engine_a is not engine_b


def test_idle_thread_ends_and_keeps_no_model(drevant, engine, threads_on):
    threads = []

    class Model:
        def generate(self, **kwargs):
            threads.append(threading.current_thread())
            return answer_for(kwargs)

    model = Model()
    gone = weakref.ref(model)
    stream = drevant.ParaformerStreamASR()
    stream.model = model
    stream.generate(LOUD)
    # This thread keeps the interpreter lock until it waits (the join): the
    # engine thread, which needs the lock to end, outlives the checks
    # however slow they are.
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e3)
    try:
        stream.generate(LOUD)
        assert threads[0] is threads[1] and threads[0].is_alive()
        stream.model = None
        del model
        gc.collect()
        assert gone() is None  # its engine thread still runs, without it
        assert threads[0].is_alive()
    finally:
        sys.setswitchinterval(saved)
    threads[0].join(5)
    assert not threads[0].is_alive()  # ended after two idle seconds

    stream.model = again = Model()
    stream.generate(LOUD)
    assert threads[2] is not threads[0] and threads[2].name == ENGINE_THREAD
    del again


@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
@pytest.mark.parametrize("exc", [ValueError, KeyboardInterrupt])
def test_the_engines_exception_reaches_the_caller(drevant, engine, threads_on, quiet, kind, exc):
    """The very exception object the engine raised is handled on the
    caller's thread as before: chained, logged, or the punctuation fallback;
    an interrupt passes unchanged."""
    raised = []

    def respond(m, kwargs):
        raised.append(exc("engine stops"))
        raise raised[-1]

    model = funasr.AutoModel(model="m")
    model.respond = respond
    call = recognizers(drevant, model)[kind]
    if exc is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt) as info:
            call()
        assert info.value is raised[0]
    elif kind == "punctuation":
        assert call() == "你好世界"
    else:
        with pytest.raises(RuntimeError) as info:
            call()
        assert info.value.__cause__ is raised[0]
        assert quiet.threads == [threading.current_thread()] * len(quiet.threads)


def test_the_engine_sees_a_copy_of_the_callers_context(drevant, engine, threads_on):
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    def respond(m, kwargs):
        seen.append(var.get())
        var.set("engine")
        return answer_for(kwargs)

    model = funasr.AutoModel(model="m")
    model.respond = respond
    stream = drevant.ParaformerStreamASR()
    stream.model = model
    var.set("caller")
    stream.generate(LOUD)
    assert var.get() == "caller"
    var.set("again")
    stream.generate(LOUD)
    assert seen == ["caller", "again"]


def test_interrupt_withdraws_a_queued_call(drevant, engine, threads_on):
    model = funasr.AutoModel(model="m")
    gate = Gate()
    model.respond = gate
    a, b = drevant.ParaformerStreamASR(), drevant.ParaformerStreamASR()
    a.model = b.model = model
    holder = in_thread(lambda: a.generate(np.full(160, 0.3, np.float32)))
    assert gate.entered.wait(WAIT)
    try:
        with when_main_waits(interrupt), pytest.raises(KeyboardInterrupt):
            b.generate(np.full(160, 0.7, np.float32))
    finally:
        gate.open.set()
    (out,) = finished(holder)
    assert "error" not in out
    assert b.generate(LOUD) == [{"text": "好"}]
    # Calls run in arrival order: a withdrawn call left in the queue would
    # have run before the last one.
    assert [float(x[0]) for x in gate.seen] == [pytest.approx(0.3), 0.5]


def test_interrupt_leaves_a_started_call_running(drevant, engine, threads_on):
    model = funasr.AutoModel(model="m")
    gate = Gate()
    model.respond = gate
    a, b = drevant.ParaformerStreamASR(), drevant.ParaformerStreamASR()
    a.model = b.model = model
    with when_main_waits(interrupt, ready=gate.entered.is_set), pytest.raises(KeyboardInterrupt):
        a.generate(np.full(160, 0.3, np.float32))
    # The model's next call waits for the started one, which runs to its end.
    with when_main_waits(gate.open.set) as opened:
        assert b.generate(np.full(160, 0.7, np.float32)) == [{"text": "好"}]
    assert opened.is_set() and gate.most == 1
    assert [float(x[0]) for x in gate.seen] == [pytest.approx(0.3), pytest.approx(0.7)]


@pytest.mark.parametrize("outer, inner, same_model", [
    ("stream", "offline", True), ("offline", "punctuation", True),
    ("punctuation", "stream", True), ("stream", "stream", False),
])
def test_calls_from_inside_run_at_once(drevant, engine, threads_on, outer, inner, same_model):
    """A call made from inside an engine call runs on the thread that makes
    it, whether for the same model or another, and never deadlocks."""
    model_a = funasr.AutoModel(model="a")
    model_b = model_a if same_model else funasr.AutoModel(model="b")
    calls_a = recognizers(drevant, model_a)
    calls_b = recognizers(drevant, model_b)
    seen = []

    def respond(m, kwargs):
        seen.append((m, threading.current_thread()))
        if len(seen) == 1:
            assert calls_b[inner]() == EXPECTED[inner]
        return answer_for(kwargs)

    model_a.respond = model_b.respond = respond
    (out,) = finished(in_thread(calls_a[outer]))
    assert out.get("result") == EXPECTED[outer], out
    (m1, t1), (m2, t2) = seen
    assert t1 is t2 and t1.name == ENGINE_THREAD
    assert (m1, m2) == (model_a, model_b)


def test_call_from_inside_a_call_begun_with_the_switch_off(drevant, engine):
    model = funasr.AutoModel(model="m")
    calls = recognizers(drevant, model)
    seen = []

    def respond(m, kwargs):
        seen.append(threading.current_thread())
        if len(seen) == 1:
            drevant.set_engine_threads(True)
            assert calls["punctuation"]() == "你好世界。"
        return answer_for(kwargs)

    model.respond = respond
    try:
        assert calls["stream"]() == [{"text": "好"}]
    finally:
        drevant.set_engine_threads(False)
    assert seen == [threading.current_thread()] * 2


def test_switching_off_with_calls_in_flight(drevant, engine):
    """A call already handed over finishes on its engine thread; later calls
    run on their callers' threads, never inside the model at the same time."""
    model = funasr.AutoModel(model="m")
    gate = Gate()
    model.respond = gate
    a, b = drevant.ParaformerStreamASR(), drevant.ParaformerStreamASR()
    a.model = b.model = model
    drevant.set_engine_threads(True)
    try:
        handed = in_thread(lambda: a.generate(LOUD))
        assert gate.entered.wait(WAIT)
    finally:
        drevant.set_engine_threads(False)
    # This thread's call waits for the model's lock; the handed-over call
    # ends only then.
    with when_main_waits(gate.open.set) as opened:
        assert b.generate(LOUD) == [{"text": "好"}]
    (out,) = finished(handed)
    assert out.get("result") == [{"text": "好"}]
    assert opened.is_set() and gate.most == 1
    assert gate.threads[0].name == ENGINE_THREAD
    assert gate.threads[1] is threading.current_thread()


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_makes_its_own_engine_thread(fresh):
    proc = fresh("""
        import os, threading
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
        seen = []
        funasr.engine.respond = lambda m, kw: seen.append(threading.current_thread()) or [{"text": "ok"}]
        d.set_engine_threads(True)
        s = d.ParaformerStreamASR()
        chunk = np.full(160, 0.5, np.float32)
        s.generate(chunk)
        pid = os.fork()
        if pid == 0:
            ok = s.generate(chunk) == [{"text": "ok"}] and seen[-1] is not seen[0]
            ok = ok and seen[-1].name == "models.drevant engine" and seen[-1].is_alive()
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), s.generate(chunk) == [{"text": "ok"}],
              seen[-1] is seen[0])
    """)
    assert proc.stdout.split() == ["0", "True", "True"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("switch", [False, True], ids=["off", "on"])
def test_a_child_forked_during_a_call_is_not_held_up_by_it(fresh, switch):
    """Another thread is inside the model when the process forks: in the
    child, that thread and its hold on the model's lock are gone."""
    proc = fresh("""
        import os, signal, threading, time
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
        d.set_engine_threads(%r)
        parent, entered, release = os.getpid(), threading.Event(), threading.Event()
        def respond(m, kw):
            if os.getpid() == parent:
                entered.set()
                release.wait(10)
            return [{"text": "ok"}]
        funasr.engine.respond = respond
        s = d.ParaformerStreamASR()
        chunk = np.full(160, 0.5, np.float32)
        t = threading.Thread(target=s.generate, args=(chunk,), daemon=True)
        t.start()
        entered.wait(10)
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        pid = os.fork()
        if pid == 0:
            signal.alarm(10)
            # A thread the child starts first takes the vanished thread's id.
            threading.Thread(target=time.sleep, args=(0.5,), daemon=True).start()
            out = []
            h = threading.Thread(target=lambda: out.append(s.generate(chunk)), daemon=True)
            h.start()
            h.join(8)
            os._exit(0 if out == [[{"text": "ok"}]] else 3)
        release.set()
        _, status = os.waitpid(pid, 0)
        t.join(10)
        print(os.waitstatus_to_exitcode(status))
    """ % switch)
    assert proc.stdout.split() == ["0"]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
@pytest.mark.parametrize("switch", [False, True], ids=["off", "on"])
def test_a_child_forked_inside_a_call_keeps_the_model_until_it_returns(fresh, switch):
    """The engine forks inside its own call: in the child, the thread that
    forked is still inside the model, and another thread waits for it."""
    proc = fresh("""
        import os, signal, threading, time, warnings
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
        warnings.simplefilter("ignore", DeprecationWarning)
        d.set_engine_threads(%r)
        parent, log, looked = os.getpid(), [], []
        class Looked(funasr.AutoModel):
            @property
            def generate(self):
                if looked:
                    looked[0].set()
                return super().generate
        s, other = d.ParaformerStreamASR(), d.ParaformerStreamASR()
        s.model = other.model = Looked(model="m")
        chunk = np.full(160, 0.5, np.float32)
        def second():
            log.append("second-starts")
            other.generate(chunk)
        def respond(m, kw):
            if os.getpid() == parent:
                if os.fork() != 0:
                    return [{"text": "ok"}]
                signal.alarm(10)
                looked.append(threading.Event())
                threading.Thread(target=second, daemon=True).start()
                looked[0].wait(10)  # the second caller asks for the model's lock next
                log.append("forker-leaves")
                return [{"text": "ok"}]
            log.append("second-inside")
            os._exit(0 if log == ["second-starts", "forker-leaves", "second-inside"] else 3)
        funasr.engine.respond = respond
        s.generate(chunk)
        if os.getpid() != parent:
            time.sleep(10)  # the forker, back from its call in the child
        _, status = os.waitpid(-1, 0)
        print(os.waitstatus_to_exitcode(status))
    """ % switch)
    assert proc.stdout.split() == ["0"]


def test_a_call_made_while_the_interpreter_finalizes(fresh):
    """A finalizer that recognizes during the last collection at exit, while
    the model's engine thread idles: it runs on its own thread."""
    proc = fresh("""
        import gc, os, sys
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
        d.set_engine_threads(True)
        funasr.engine.respond = [{"text": "ok"}]
        chunk = np.full(160, 0.5, np.float32)
        class Flusher:
            def __init__(self):
                self.s = d.ParaformerStreamASR()
            def __del__(self, write=os.write, chunk=chunk, repr=repr):
                write(1, repr(self.s.generate(chunk)).encode() + b"\\n")
        gc.disable()
        f = Flusher()
        f.me = f
        f.s.generate(chunk)  # the engine thread is alive now, idle
        del f
    """)
    assert proc.stdout.split() == ["[{'text':", "'ok'}]"]


def test_start_interrupted_after_the_thread_started(drevant, engine, no_engine_thread, threads_on,
                                                   monkeypatch):
    """A signal handler's exception in Thread.start()'s wait reaches that
    caller only: the thread runs, and serves the model from then on."""
    model = Counted(model="m")
    threads = []

    def respond(m, kwargs):
        threads.append(threading.current_thread())
        return answer_for(kwargs)

    model.respond = respond
    a, b = drevant.ParaformerStreamASR(), drevant.ParaformerStreamASR()
    a.model = b.model = model
    original, others = threading.Thread.start, threading.Event()

    def start(thread):
        original(thread)
        if thread.name == ENGINE_THREAD:
            others.set()
            model.looked_up(2)  # the other caller queues now
            raise KeyboardInterrupt

    monkeypatch.setattr(threading.Thread, "start", start)
    other = in_thread(lambda: others.wait(WAIT) and b.generate(LOUD))
    with pytest.raises(KeyboardInterrupt):
        a.generate(LOUD)
    monkeypatch.setattr(threading.Thread, "start", original)
    (out,) = finished(other)
    assert out.get("result") == [{"text": "好"}]
    assert a.generate(LOUD) == [{"text": "好"}]
    # One engine thread for the model, the one started; the other caller's
    # call ran on it (queued), or on its own thread (made before the engine
    # thread served).
    assert len(threads) == 2 and threads[1].name == ENGINE_THREAD
    assert threads[0] in (threads[1], other[0])


@pytest.mark.skipif(os.environ.get("DREVANT_SANITIZED") == "1",
                    reason="threads ended by pthread_exit confuse the address sanitizer")
@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
@pytest.mark.parametrize("clear_atexit", [False, True], ids=["atexit", "atexit-cleared"])
def test_exit_with_engine_calls_running_and_callers_waiting(fresh, kind, clear_atexit):
    code = """
        import atexit, threading, time
        import numpy as np
        import funasr
        import models.drevant as d
        d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                                  "debug": lambda s, m: None})()
        def respond(m, kwargs):
            time.sleep(0.002)
            if "punc_threshold" in kwargs:
                return [{"text": kwargs["input"]}]
            return [{"text": "ok"}]
        KIND, CLEAR = %r, %r
        d.set_engine_threads(True)
        inst = {"stream": d.ParaformerStreamASR, "offline": d.ParaformerOfflineASR,
                "punctuation": d.PunctuationModel}[KIND]()
        if KIND != "stream":
            inst.load()
        inst.model.respond = respond
        arg = "你好" if KIND == "punctuation" else np.full(160, 0.5, np.float32)
        started = threading.Barrier(5)
        def loop():
            started.wait()
            while True:
                inst.generate(arg)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        if CLEAR:
            atexit._clear()
        print("exiting")
    """ % (kind, clear_atexit)
    for _ in range(3):
        proc = fresh(code, check=False)
        assert (proc.returncode, proc.stdout.split()) == (0, ["exiting"]), proc.stderr[-2000:]


START_REFUSED = """
    import dis, gc, signal, threading, weakref
    import numpy as np
    import funasr
    import models.drevant as d
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    d.set_engine_threads(True)

    class Refused(OSError):
        pass

    asked, queued, refused = threading.Event(), threading.Event(), []
    RealThread = threading.Thread

    class Thread(RealThread):
        def start(self):
            if self.name == "models.drevant engine" and not refused:
                asked.set()
                # The main thread's call is queued on this worker (or ran on
                # its own thread, not waiting for one that has not started).
                assert queued.wait(10)
                refused.append(Refused("no more threads"))
                raise refused[0]
            super().start()

    def respond(m, kw):
        if threading.current_thread() is threading.main_thread():
            queued.set()
        return [{"text": "ok"}]

    threading.Thread = Thread
    model = funasr.AutoModel(model="m")
    model.respond = respond
    gone = weakref.ref(model)
    a, b = d.ParaformerStreamASR(), d.ParaformerStreamASR()
    a.model = b.model = model
    chunk = np.full(160, 0.5, np.float32)
    errors = {}

    def starter():
        try:
            a.generate(chunk)
        except RuntimeError as e:
            errors["starter"] = e

    t = RealThread(target=starter)
    t.start()
    assert asked.wait(10)

    def on_alarm(signum, frame):
        # Checked from inside the member only while its call waits.
        if frame.f_code.co_filename == "<models.drevant>" and \\
                dis.opname[frame.f_code.co_code[frame.f_lasti]] == "CALL":
            signal.setitimer(signal.ITIMER_REAL, 0)
            queued.set()

    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        ran_here = b.generate(chunk) == [{"text": "ok"}]
    except RuntimeError as e:
        errors["queued"] = e
    signal.setitimer(signal.ITIMER_REAL, 0)
    t.join(10)

    def chain(e):
        out = []
        while e is not None:
            out.append(e)
            e = e.__cause__
        return out

    (cause,) = refused
    starter, queued_ = chain(errors["starter"]), chain(errors.get("queued"))
    print(starter[1:] == [cause])
    if queued_:
        print([type(e).__name__ for e in queued_], str(queued_[1]), queued_[2] is cause)
    else:
        print("ran here", ran_here)
    print(b.generate(chunk) == [{"text": "ok"}])  # a new engine thread
    # Every reference balances: the starter's error lives while something
    # holds it, and not after.
    kept = weakref.ref(cause)
    del starter, queued_, errors, refused
    gc.collect()
    print(kept() is cause)
    del cause
    a.model = b.model = None
    del model
    funasr.engine.reset()
    gc.collect()
    print(kept() is None, gone() is None)
"""


def test_start_refused_while_another_caller_is_queued(fresh):
    """Thread.start() fails while another caller calls the model: the starter
    gets its error; the other caller, queued on the new worker, an error of
    its own caused by the starter's (or, when it ran on its own thread, its
    result); the model's next call gets a new thread, and every reference
    balances."""
    proc = fresh(START_REFUSED, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    lines = proc.stdout.splitlines()
    assert lines[1] in (
        "['RuntimeError', 'RuntimeError', 'Refused'] the engine thread did not start True",
        "ran here True")
    assert lines[:1] + lines[2:] == ["True", "True", "True", "True True"]


def test_a_worker_that_ends_before_the_call_is_queued_is_passed_over(drevant, engine,
                                                                      no_engine_thread,
                                                                      threads_on, monkeypatch):
    """The new engine thread ends (idle) while Thread.start() is still under
    way: the caller's call, not queued yet, goes to another engine thread."""
    model = funasr.AutoModel(model="m")
    ran_on = []
    model.respond = lambda m, kwargs: ran_on.append(threading.current_thread()) or \
        answer_for(kwargs)
    gone = weakref.ref(model)
    original, ended = threading.Thread.start, []

    def start(thread):
        original(thread)
        if thread.name == ENGINE_THREAD and not ended:
            thread.join(WAIT)  # its worker closes once idle
            ended.append(not thread.is_alive())

    monkeypatch.setattr(threading.Thread, "start", start)
    stream = drevant.ParaformerStreamASR()
    stream.model = model
    assert stream.generate(LOUD) == [{"text": "好"}]
    assert ended == [True]
    (engine_thread,) = ran_on
    assert engine_thread.name == ENGINE_THREAD and engine_thread.is_alive()
    stream.model = None
    del model
    engine.reset()  # the stand-in keeps its models and their calls
    gc.collect()
    assert gone() is None
