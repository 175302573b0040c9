"""Hostile callers: ways Python code could crash the interpreter, leak or lose
an exception inside the module's native code. Each test here guards one such
way; cases that need a pristine process run in a fresh interpreter."""
import os
import sys

import numpy as np
import pytest

SANITIZED = os.environ.get("DREVANT_SANITIZED") == "1"


class Instant:
    def __init__(self, answer):
        self.answer = answer

    def generate(self, **kwargs):
        return self.answer


# -- streaming: the normaliser lookup ----------------------------------------

class Foreign:
    """Not a recognizer, but enough of one to reach the normaliser lookup."""

    model = Instant([{"text": "x"}])


def recast(drevant):
    # A recognizer moved to a class of the host's without the normaliser (the
    # class itself is left as it is: its member order is pinned elsewhere).
    class Plain(drevant.BaseASR):
        pass

    s = drevant.ParaformerStreamASR()
    s.model = Instant([{"text": "x"}])
    s.__class__ = Plain
    return s, "'Plain' object has no attribute '_normalize_audio'"


def foreign(drevant):
    return Foreign(), "'Foreign' object has no attribute '_normalize_audio'"


@pytest.mark.parametrize("make", [recast, foreign])
def test_generate_without_any_normalizer(drevant, make):
    # No class in the instance's MRO has `_normalize_audio`: step 3 fails with
    # attribute lookup's own error, unguarded.
    self, message = make(drevant)
    with pytest.raises(AttributeError) as info:
        drevant.ParaformerStreamASR.generate(self, np.full(100, 20_000, np.int16))
    assert str(info.value) == message


# -- native allocation failure -------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="the sanitizer allocator aborts on failed allocations")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit via /proc")
def test_native_allocation_failure_is_memory_error(fresh):
    # The repair copies the item's text into native buffers several times its
    # size; when the process may not grow that far the caller gets
    # MemoryError and the interpreter goes on.
    proc = fresh("""
        import resource
        import models.drevant as d

        def vm_size():
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        item = {"text": "a" * 30_000_000, "timestamp": [[0, 1]],
                "sentence_info": [{"text": "a"}]}
        limit = vm_size() + 150 * 2 ** 20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            d.ParaformerOfflineASR._fix_sentence_timestamps(item)
        except MemoryError:
            print("MemoryError")
        del item
        print(d.ParaformerOfflineASR._fix_sentence_timestamps(
            {"text": "ab", "timestamp": [[0, 1], [1, 2]], "sentence_info": [{"text": "b"}]}))
    """, check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["MemoryError", "None"]


# -- function signatures -------------------------------------------------------

REENTRANT_SIGNATURE = """
    import gc, sys, weakref
    import inspect as real
    import models.drevant as d

    f = d.ParaformerOfflineASR.reset
    made = []

    class Signature(real.Signature):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(weakref.ref(self))

    class Parameter(real.Parameter):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if len(made) == 0 and not entered:
                entered.append(1)
                f.__signature__        # a second build while the first runs

    entered = []
    fake = type(sys)("inspect")
    fake.Parameter, fake.Signature = Parameter, Signature
    sys.modules["inspect"] = fake
    first = f.__signature__
    sys.modules["inspect"] = real
    assert f.__signature__ is first
    del first
    gc.collect()
    print(len(made), sum(r() is not None for r in made))
"""

HOSTILE_ANNOTATION_KEY = """
    import models.drevant as d

    class Key:
        def __hash__(self):
            return hash("return")

        def __eq__(self, other):
            raise KeyboardInterrupt("annotations")

    f = d.ParaformerOfflineASR.reset
    f.__annotations__[Key()] = "x"
    try:
        f.__signature__
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt", e)
    else:
        print("swallowed")
"""


@pytest.mark.parametrize("code, expected", [
    # Two builds overlap: one signature is kept, the other is released.
    (REENTRANT_SIGNATURE, "2 1"),
    # An error raised while the annotations are read is not swallowed.
    (HOSTILE_ANNOTATION_KEY, "KeyboardInterrupt annotations"),
], ids=["reentrant build", "hostile annotation key"])
def test_signature_build(fresh, code, expected):
    assert fresh(code).stdout.strip() == expected
