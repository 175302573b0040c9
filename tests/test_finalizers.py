"""Finalizers that the module's own releases run: on daemon caller threads
and engine threads while the interpreter exits, and calls they make into a
model whose engine thread is letting go of them."""
import os

import pytest

# A process that lets go of an object whose __del__ runs Python code on a
# thread that is not the main one, while the main thread exits. The
# interpreter ends such a thread where it asks for the interpreter lock back.
EXIT_CASE = """
    import contextvars, os, signal, threading, time
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    WHERE, SWITCH, HOW = %r, %r, %r
    started = threading.Event()
    held_lock = threading.Lock()
    held_lock.acquire()
    devnull = os.open(os.devnull, os.O_WRONLY)

    def linger():
        started.set()
        if HOW == "sleep":
            for _ in range(5000):
                time.sleep(0.001)
        elif HOW == "lock":
            for _ in range(500):
                held_lock.acquire(timeout=0.01)
        elif HOW == "write":
            for _ in range(10 ** 6):
                os.write(devnull, b"x")
        else:
            x = 0
            for i in range(10 ** 8):
                x += i

    class Held(list):
        def __del__(self):
            if threading.current_thread() is not threading.main_thread():
                linger()

    class HeldError(Exception):
        def __del__(self):
            if threading.current_thread() is not threading.main_thread():
                linger()

    V = contextvars.ContextVar("v")
    left = threading.Event()  # the interrupted caller has gone

    def respond(model, kwargs):
        if WHERE == "error":
            raise HeldError("boom")
        if WHERE == "context":
            V.set(Held())
            return [{"text": "好。"}]
        if WHERE == "abandoned":
            signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
            left.wait(10)
        return Held([{"text": "好。"}])

    engine.respond = respond
    d.set_engine_threads(SWITCH)
    p = d.PunctuationModel()
    p.load()
    if WHERE == "abandoned":
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        try:
            p.generate("好")
        except KeyboardInterrupt:
            left.set()
    else:
        threading.Thread(target=p.generate, args=("好",), daemon=True).start()
    print("exiting", started.wait(10))
"""

# where the object is let go of, and whether engine threads are on
WHERES = [
    ("result", False),     # the punctuation model drops the engine's result
    ("result", True),      # ... handed back from the engine thread
    ("error", False),      # the fallback drops the engine's exception
    ("error", True),
    ("context", True),     # the engine thread drops the call's context copy
    ("abandoned", True),   # the engine thread drops an interrupted call's result
]


@pytest.mark.skipif(os.environ.get("DREVANT_SANITIZED") == "1",
                    reason="threads ended by pthread_exit confuse the address sanitizer")
@pytest.mark.parametrize("how", ["sleep", "lock", "write", "spin"])
@pytest.mark.parametrize("where,switch", WHERES,
                         ids=["%s-%s" % (w, "on" if s else "off") for w, s in WHERES])
def test_exit_while_a_release_runs_python_on_another_thread(fresh, where, switch, how):
    for _ in range(2):
        proc = fresh(EXIT_CASE % (where, switch, how), check=False)
        assert (proc.returncode, proc.stdout.split()) == (0, ["exiting", "True"]), \
            proc.stderr[-2000:]


# A finalizer, run when the engine thread lets go of what a call left
# behind, calls the same model again: it must run at once on that thread.
REENTRY_CASE = """
    import contextvars, signal, threading
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    WHAT = %r
    d.set_engine_threads(True)
    p = d.PunctuationModel()
    p.load()
    V = contextvars.ContextVar("v")
    inner, flushed, left = [], threading.Event(), threading.Event()

    class Flush(list):
        def __del__(self):
            inner.append(p.generate("内层"))
            flushed.set()

    class FlushError(Exception):
        def __del__(self):
            inner.append(p.generate("内层"))
            flushed.set()

    def respond(model, kwargs):
        if kwargs["input"] != "外层":
            return [{"text": kwargs["input"] + "。"}]
        if WHAT != "context":
            # Interrupts the caller while this call runs, and ends once it left.
            signal.pthread_kill(threading.main_thread().ident, signal.SIGALRM)
            left.wait(10)
        if WHAT == "context":
            V.set(Flush())
        elif WHAT == "abandoned-error":
            raise FlushError("boom")
        elif WHAT == "abandoned-result":
            return Flush([{"text": "外层。"}])
        return [{"text": "外层。"}]

    engine.respond = respond
    if WHAT == "context":
        out = []
        t = threading.Thread(target=lambda: out.append(p.generate("外层")), daemon=True)
        t.start()
        t.join(10)
    else:
        def interrupt(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, interrupt)
        try:
            p.generate("外层")
        except KeyboardInterrupt:
            left.set()
        out = ["外层。"]
    flushed.wait(10)
    later = []
    t = threading.Thread(target=lambda: later.append(p.generate("之后")), daemon=True)
    t.start()
    t.join(10)
    print(out, inner, later)
"""


@pytest.mark.parametrize("what", ["context", "abandoned-result", "abandoned-error"])
def test_a_finalizer_of_what_a_call_left_calls_the_model_again(fresh, what):
    proc = fresh(REENTRY_CASE % what, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.split() == ["['外层。']", "['内层。']", "['之后。']"]
