"""The class caches of engine models, the same for the three classes: one
construction per key however many threads ask at once, under the class lock,
which every way out of a construction gives back, and acquisition through
the instance."""
import threading

import pytest


def stream(d):
    return d.ParaformerStreamASR()


def offline(d):
    inst = d.ParaformerOfflineASR(vad_model="vad")
    inst.load()
    return inst


def punctuation(d):
    inst = d.PunctuationModel()
    inst.load()
    return inst


# kind -> (class name, its lock's name, makes an instance that holds its model)
KINDS = {
    "stream": ("ParaformerStreamASR", "_model_cache_lock", stream),
    "offline": ("ParaformerOfflineASR", "_model_cache_lock", offline),
    "punctuation": ("PunctuationModel", "_cache_lock", punctuation),
}


@pytest.fixture(params=KINDS.values(), ids=KINDS.keys())
def kind(request, drevant):
    """(the class, its lock, a function that makes a loaded instance)."""
    name, lock, make = request.param
    cls = getattr(drevant, name)
    return cls, getattr(cls, lock), lambda: make(drevant)


def test_one_construction_per_key_under_contention(engine, kind):
    cls, lock, make = kind
    barrier = threading.Barrier(8)
    got = []

    def worker():
        barrier.wait()
        got.append(make().model)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(engine.constructions) == 1
    assert len(got) == 8 and all(m is engine.built[0] for m in got)


def test_lock_is_held_during_construction(engine, kind):
    cls, lock, make = kind
    held = []
    engine.on_construct = lambda kwargs: held.append(lock.locked())
    make()
    assert held == [True]
    assert not lock.locked()


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_in_construction_release_the_lock(engine, kind, exc):
    cls, lock, make = kind
    raised = []

    def fail(kwargs):
        raised.append(exc())
        raise raised[-1]

    engine.on_construct = fail
    with pytest.raises(exc) as info:
        make()
    assert info.value is raised[0]
    assert not lock.locked() and cls._model_cache == {}
    engine.on_construct = None
    assert make().model is engine.built[0]  # the next attempt constructs


# kind -> (makes an instance of cls and loads it, what it hands _get_or_create_model)
THROUGH_THE_INSTANCE = {
    "stream": (lambda cls: cls(model="a", revision="b", device="c", model_path="p"),
               ("a", "b", "c", "p")),
    "offline": (lambda cls: cls("mt", "m", "p", "r", "d", "en", "s", "sp", "sr", False, "v",
                                "vp", "vr", "c", "cp", "cr"),
                ("m", "r", "d", "s", "sr", "v", "vr", "c", "cr", "p", "sp", "vp", "cp")),
}


@pytest.mark.parametrize("name, make, expected", [
    ("ParaformerStreamASR",) + THROUGH_THE_INSTANCE["stream"],
    ("ParaformerOfflineASR",) + THROUGH_THE_INSTANCE["offline"],
], ids=THROUGH_THE_INSTANCE.keys())
def test_acquisition_goes_through_the_instance(drevant, name, make, expected):
    calls = []

    class Patched(getattr(drevant, name)):
        def _get_cache_key(self):
            return "custom"

        @classmethod
        def _get_or_create_model(cls, *args, **kwargs):
            calls.append((args, kwargs))
            return "sentinel"

    inst = make(Patched)
    inst.load()
    assert calls == [(expected, {})]
    assert inst.model == "sentinel"
    assert getattr(inst, "_current_cache_key", "custom") == "custom"
