"""Base class of the host's speech recognizers."""
import abc


class RecordingNamespace(dict):
    """Class namespace that remembers the order in which names were bound."""

    def __init__(self):
        super().__init__()
        self.order = []

    def __setitem__(self, key, value):
        self.order.append(key)
        super().__setitem__(key, value)


class BaseASRMeta(abc.ABCMeta):
    """Metaclass of the host's recognizers; keeps a record of every class it made."""

    history = []  # (class name, namespace order, namespace type)

    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        return RecordingNamespace()

    def __new__(mcls, name, bases, namespace, **kwargs):
        cls = super().__new__(mcls, name, bases, dict(namespace), **kwargs)
        mcls.history.append((name, list(getattr(namespace, "order", [])), type(namespace)))
        return cls


class BaseASR(metaclass=BaseASRMeta):
    """A speech recognizer of the host application."""

    def __init__(self, model, revision, device, model_type, language=""):
        self.model_name = model
        self.revision = revision
        self.device = device
        self.model_type = model_type
        self.language = language
        self.model = None
        self._is_loaded = False

    @property
    def is_loaded(self):
        return self._is_loaded

    @abc.abstractmethod
    def generate(self, audio, is_final=False, language="zh"):
        """Recognise a chunk of audio."""

    @abc.abstractmethod
    def transcribe(self, audio, is_final=False, language="zh"):
        """Recognise audio and return its text."""
