"""What the tests of calls into engine models share: one recognizer of each
class on a given model, their calls, a responder that stops inside the model,
a runner for calls made on other threads, and the events that tell where a
waiting caller is."""
import contextlib
import dis
import signal
import threading

import numpy as np

import funasr
from host_doubles import finished, in_thread  # noqa: F401 - for the tests that import them here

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


class Gate:
    """A responder that stops inside the model until opened, recording the
    input and the thread of every call it sees, and the most calls inside
    it at once."""

    def __init__(self):
        self.entered = threading.Event()
        self.open = threading.Event()
        self.seen = []
        self.threads = []
        self.inside = self.most = 0
        self.lock = threading.Lock()

    @property
    def calls(self):
        return len(self.seen)

    def __call__(self, model, kwargs):
        with self.lock:
            self.inside += 1
            self.most = max(self.most, self.inside)
        try:
            self.seen.append(kwargs.get("input"))
            self.threads.append(threading.current_thread())
            self.entered.set()
            assert self.open.wait(WAIT)
            return answer_for(kwargs)
        finally:
            with self.lock:
                self.inside -= 1


class Counted(funasr.AutoModel):
    """An engine model that counts the lookups of its `generate`: a caller
    looks it up last before it hands its call over (or takes the model's
    lock), with no Python code between the two."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.lookups = 0
        self.looked = threading.Condition()

    @property
    def generate(self):
        with self.looked:
            self.lookups += 1
            self.looked.notify_all()
        return super().generate

    def looked_up(self, n):
        """Waits until generate has been looked up n times in all."""
        with self.looked:
            assert self.looked.wait_for(lambda: self.lookups >= n, WAIT)


# The file name of the members' own Python frames.
MEMBER_FILE = "<models.drevant>"


def inside_member(frame):
    """Whether frame is a member's own frame at its call into the native
    body: signals are checked there only while the body waits (for an
    engine thread, or for a model's lock)."""
    if frame is None or frame.f_code.co_filename != MEMBER_FILE:
        return False
    return dis.opname[frame.f_code.co_code[frame.f_lasti]] == "CALL"


@contextlib.contextmanager
def when_main_waits(action, ready=lambda: True):
    """Runs action() (which may raise) in the main thread at its first check
    for signals while one of its member calls waits and ready() holds. A
    helper thread signals the main thread every millisecond until then (a
    signal ends a wait for a lock there); the handler does nothing else.
    Yields an event set once the action ran."""
    acted, stop = threading.Event(), threading.Event()
    main = threading.main_thread().ident

    def handler(signum, frame):
        if not acted.is_set() and inside_member(frame) and ready():
            acted.set()
            stop.set()
            action()

    def ask():
        while not stop.wait(0.001):
            signal.pthread_kill(main, signal.SIGUSR1)

    old = signal.signal(signal.SIGUSR1, handler)
    asker = threading.Thread(target=ask, daemon=True)
    asker.start()
    try:
        yield acted
    finally:
        stop.set()
        asker.join()
        signal.signal(signal.SIGUSR1, old)


def interrupt():
    """What Ctrl-C's handler does (raised from when_main_waits' handler, so
    that it does not depend on SIGINT's handling in this process, which a
    shell ignores for the commands it starts in the background)."""
    raise KeyboardInterrupt
