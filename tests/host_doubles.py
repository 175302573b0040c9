"""What both test tiers share (tests/conftest.py and tests_engine/helpers.py):
the module's class names and a recorder in place of the host's logger."""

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
