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


# -- the native body behind a member -----------------------------------------

@pytest.mark.parametrize("call", [
    lambda native: native(),
    lambda native: native(None),
    lambda native: native(None, None, None, None, None),
    lambda native: native(None, None, None, language="zh"),
], ids=["none", "too few", "too many", "keyword"])
def test_native_body_refuses_other_call_shapes(drevant, call):
    # Reachable through the forwarding def's closure; anything but the def's
    # own call is refused before any argument is read.
    native = drevant.ParaformerStreamASR.generate.__closure__[0].cell_contents
    with pytest.raises(TypeError, match=r"native body of ParaformerStreamASR\.generate\(\) "
                                        r"takes exactly 4 positional arguments"):
        call(native)


def test_every_native_body_survives_junk_arguments(fresh):
    # Each member's native body called directly with arguments of any type:
    # an instance never initialised, with attributes of the wrong types, or
    # no instance at all. Every call returns or raises; none may crash.
    proc = fresh("""
        import random
        import models.drevant as d

        junk = [None, 0, -1, "", "x", [], {}, object(), 1.5, [1, "a", None],
                {"text": 1}, (), b"", float("nan")]
        attrs = ("model", "model_name", "model_path", "revision", "device", "language",
                 "_is_loaded", "cache", "hotwords", "chunk_size", "model_type",
                 "_current_cache_key", "enable_spk", "vad_model", "punc_model",
                 "spk_model", "encoder_chunk_look_back", "decoder_chunk_look_back")
        rng = random.Random(1)
        for cname in ("ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel"):
            cls = getattr(d, cname)
            for member in list(vars(cls).values()):
                fn = getattr(member, "__func__", None) or getattr(member, "fget", None) or member
                if not getattr(fn, "__closure__", None):
                    continue
                native = fn.__closure__[0].cell_contents
                for _ in range(200):
                    args = [rng.choice(junk) for _ in range(fn.__code__.co_argcount)]
                    if args and rng.random() < 0.7:
                        args[0] = cls.__new__(cls)
                        for a in attrs:
                            if rng.random() < 0.5:
                                setattr(args[0], a, rng.choice(junk))
                    try:
                        native(*args)
                    except Exception:
                        pass
        print("done")
    """, check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["done"]


def test_members_calling_each_other_without_end(drevant):
    # A subclass whose members call back into the module's without end: the
    # interpreter's recursion limit stops it, with the native frames between.
    class Loop(drevant.ParaformerStreamASR):
        def __init__(self):
            pass

        def generate(self, audio, is_final=False, language="zh"):
            return self.stream_generate(audio, is_final, language)

    with pytest.raises(RecursionError):
        Loop().stream_generate(None)
