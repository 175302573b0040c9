"""What both test tiers share (tests/conftest.py and tests_engine/helpers.py):
the module's class names, a recorder in place of the host's logger, and a
runner for calls made on other threads."""
import threading

CLASSES = ("ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel")


class LogRecorder:
    """Stands in for the host's logger; keeps (level, message) pairs."""

    def __init__(self):
        self.records = []

    def info(self, msg):
        self.records.append(("info", msg))

    def debug(self, msg):
        self.records.append(("debug", msg))

    def error(self, msg):
        self.records.append(("error", msg))

    def warning(self, msg):
        self.records.append(("warning", msg))

    def messages(self, level):
        """The messages logged at `level`; a check of the whole log compares
        records, levels and all."""
        return [m for lv, m in self.records if lv == level]

    def clear(self):
        self.records.clear()


def clear_class_caches(drevant):
    """Empties every class's model cache."""
    for name in CLASSES:
        getattr(drevant, name)._model_cache.clear()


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


def finished(*pairs, wait=10):
    """The outcomes of in_thread's threads, once each has ended (within
    `wait` seconds each: a thread still running then is stuck)."""
    for t, _ in pairs:
        t.join(wait)
        assert not t.is_alive(), "a caller is stuck"
    return [out for _, out in pairs]
