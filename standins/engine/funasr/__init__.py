"""Scriptable stand-in for the recognition engine (tests and demonstration only).

`AutoModel(**kwargs)` records its keywords (in order) and runs an optional hook
inside the constructor; `generate(**kwargs)` records its keywords and answers
with whatever the script says. Control everything through `engine`:

    from funasr import engine
    engine.reset()
    engine.on_construct = lambda kwargs: ...      # may sleep or raise
    engine.respond = lambda model, kwargs: [...]  # or a plain value to return
    engine.constructions  # [[(keyword, value), ...], ...] every attempt
    engine.built          # models constructed successfully
    engine.calls          # [(model, [(keyword, value), ...]), ...]
"""
import threading

__all__ = ["AutoModel", "engine"]


class _Engine:
    def __init__(self):
        # Re-entrant: a signal handler that calls a model may run while this
        # thread holds it.
        self.lock = threading.RLock()
        self.reset()

    def reset(self):
        self.constructions = []
        self.built = []
        self.calls = []
        self.on_construct = None
        self.respond = None

    def answer(self, model, kwargs):
        respond = model.respond if model.respond is not None else self.respond
        if callable(respond):
            return respond(model, kwargs)
        if respond is None:
            return []
        return respond


engine = _Engine()


class AutoModel:
    """Engine model stand-in."""

    def __init__(self, **kwargs):
        with engine.lock:
            engine.constructions.append(list(kwargs.items()))
        self.kwargs = dict(kwargs)
        self.respond = None
        hook = engine.on_construct
        if hook is not None:
            hook(kwargs)
        with engine.lock:
            engine.built.append(self)

    def generate(self, **kwargs):
        with engine.lock:
            engine.calls.append((self, list(kwargs.items())))
        return engine.answer(self, kwargs)

    def __repr__(self):
        return "<AutoModel model=%r device=%r>" % (self.kwargs.get("model"), self.kwargs.get("device"))
