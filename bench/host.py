"""The module as the benchmarks import it, and the doubles the rows hand it:
a logger that drops every line and an engine model that answers at once."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def import_drevant():
    """models.drevant and the audio kernel's loops it runs: "baseline" or
    "avx2" when DREVANT_AUDIO_LOOPS forces that set (the import logs it at
    debug level to the host's logger, which listens here while it runs), else
    the best set of this processor."""
    import logging

    said = []
    listener = logging.Handler(logging.DEBUG)
    listener.emit = lambda record: said.append(record.getMessage())
    host = logging.getLogger("velk_asr")
    level = host.level
    host.addHandler(listener)
    host.setLevel(logging.DEBUG)
    try:
        import models.drevant as module
    finally:
        host.removeHandler(listener)
        host.setLevel(level)
    prefix = "Audio kernel loops: "
    loops = [m[len(prefix):] for m in said if m.startswith(prefix)]
    return module, loops[0] if loops else "the processor's best"


drevant, AUDIO_LOOPS = import_drevant()


class QuietLogger:
    def info(self, msg):
        pass

    def debug(self, msg):
        pass

    def error(self, msg):
        pass


class InstantEngine:
    """An engine model whose recognition returns a fixed answer at once."""

    def __init__(self, answer):
        self.answer = answer

    def generate(self, **kwargs):
        return self.answer
