"""What the tests of calls into engine models share: one recognizer of each
class on a given model, their calls, a responder that stops inside the model,
and a runner for calls made on other threads."""
import threading

import numpy as np

LOUD = np.full(160, 0.5, np.float32)
WAIT = 10  # seconds; a thread still running after that is stuck


def answer_for(kwargs):
    if "punc_threshold" in kwargs:
        return [{"text": kwargs["input"] + "。"}]
    return [{"text": "好"}]


# What each class's call in recognizers() returns for answer_for's answer.
EXPECTED = {"stream": [{"text": "好"}], "offline": [{"text": "好"}], "punctuation": "你好世界。"}


def instances(drevant, model):
    """One recognizer of each class, all on `model`."""
    stream = drevant.ParaformerStreamASR()
    offline = drevant.ParaformerOfflineASR()
    offline.load()
    punctuation = drevant.PunctuationModel()
    punctuation.load()
    for inst in (stream, offline, punctuation):
        inst.model = model
    return {"stream": stream, "offline": offline, "punctuation": punctuation}


def recognizers(drevant, model):
    """A recognition call of each class, all on `model`."""
    insts = instances(drevant, model)
    return {"stream": lambda: insts["stream"].generate(LOUD),
            "offline": lambda: insts["offline"].generate(LOUD),
            "punctuation": lambda: insts["punctuation"].generate("你好世界")}


def in_thread(fn):
    """Runs fn in a daemon thread; returns the thread and a dict that gets
    fn's result or exception."""
    out = {}

    def run():
        try:
            out["result"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def finished(*pairs):
    """The outcomes of in_thread's threads, once each has ended."""
    for t, out in pairs:
        t.join(WAIT)
        assert not t.is_alive()
    return [out for _, out in pairs]


class Gate:
    """A responder that stops inside the model until opened, recording the
    input and the thread of every call it sees."""

    def __init__(self):
        self.entered = threading.Event()
        self.open = threading.Event()
        self.seen = []
        self.threads = []

    @property
    def calls(self):
        return len(self.seen)

    def __call__(self, model, kwargs):
        self.seen.append(kwargs.get("input"))
        self.threads.append(threading.current_thread())
        self.entered.set()
        assert self.open.wait(WAIT)
        return answer_for(kwargs)
