"""Calls into a model made while its engine thread is being made: by a
collection or a signal handler on the thread that makes it, or by a hook
that runs on the new thread before it serves. None of them may wait for the
thread its own frame has not started."""
import pytest

START_CASE = """
    import faulthandler, gc, signal, sys, threading
    import numpy as np
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    KIND, WHERE = %r, %r
    engine.respond = lambda model, kw: (
        [{"text": kw["input"] + "。"}] if "punc_threshold" in kw else [{"text": "好"}])
    d.set_engine_threads(True)
    inst = {"stream": d.ParaformerStreamASR, "offline": d.ParaformerOfflineASR,
            "punctuation": d.PunctuationModel}[KIND]()
    if KIND != "stream":
        inst.load()
    arg = "终" if KIND == "punctuation" else np.full(160, 0.5, np.float32)
    nested = []
    armed = []
    faulthandler.dump_traceback_later(10, exit=True)

    def call_once():
        if not nested:
            nested.append(None)
            nested[0] = inst.generate(arg)

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            call_once()

    if WHERE == "signal":
        signal.signal(signal.SIGUSR1, lambda *a: call_once())

    def on_event(event, args):
        if armed and event.startswith("_thread.start") and not nested:
            if WHERE == "signal":
                signal.raise_signal(signal.SIGUSR1)
            elif WHERE == "audit":
                call_once()

    sys.addaudithook(on_event)

    def first():
        armed.append(True)
        if WHERE == "collection":
            Cycle()
            gc.set_threshold(1)
        elif WHERE == "new thread":
            threading.setprofile(lambda *a: call_once())
        out = inst.generate(arg)
        gc.set_threshold(700)
        threading.setprofile(None)
        print("outer", out == ("终。" if KIND == "punctuation" else [{"text": "好"}]))

    t = threading.Thread(target=first, daemon=True)
    if WHERE == "signal":
        first()  # signal handlers run on the main thread
    else:
        t.start()
        t.join(10)
    if t.is_alive():
        print("HANG")
    else:
        print("nested", nested[0] == ("终。" if KIND == "punctuation" else [{"text": "好"}]))
"""


@pytest.mark.parametrize("where", ["collection", "audit", "signal", "new thread"])
@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_call_while_engine_thread_is_made(fresh, kind, where):
    proc = fresh(START_CASE % (kind, where), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[:2] == ["outer True", "nested True"], proc.stdout


# A signal handler that calls a model every 200 us while the main thread's
# calls re-enter another model deeply, from before either has an engine
# thread.
ALARM_CASE = """
    import faulthandler, signal, time
    import numpy as np
    import models.drevant as d
    from funasr import engine
    faulthandler.dump_traceback_later(20, exit=True)
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    d.set_engine_threads(True)
    s = d.ParaformerStreamASR()
    p = d.PunctuationModel()
    p.load()
    chunk = np.full(160, 0.5, np.float32)
    depth = [0]

    def respond(model, kw):
        if "punc_threshold" in kw:
            return [{"text": kw["input"] + "。"}]
        depth[0] += 1
        if depth[0] < 40:
            s.generate(chunk)
        return [{"text": "好"}]

    engine.respond = respond
    calls = [0]

    def handler(sig, frame):
        calls[0] += 1
        try:
            p.generate("终")
        except RecursionError:
            pass

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
    end = time.monotonic() + 0.3
    try:
        while time.monotonic() < end:
            depth[0] = 0
            try:
                s.generate(chunk)
            except (RuntimeError, RecursionError):
                pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    print("ok", calls[0] > 0)
"""


def test_signal_handler_calls_while_engine_threads_come_and_go(fresh):
    proc = fresh(ALARM_CASE, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["ok", "True"]
