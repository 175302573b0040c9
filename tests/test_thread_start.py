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
