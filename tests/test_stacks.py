"""Members on small thread stacks, on engine threads made while the host set
a small stack size, and on stacks that are not the thread's own (a
coroutine's or fiber's, made with makecontext/swapcontext)."""
import platform
import sys

import pytest

# Each class's recognition call, a re-entry `levels` deep (the engine calls
# back into the same member), on a thread the case sets up.
SETUP = """
    import ctypes, sys, threading
    import numpy as np
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                              "debug": lambda s, m: None})()
    KIND, SWITCH, LEVELS = %r, %r, %r
    d.set_engine_threads(SWITCH)
    inst = {"stream": d.ParaformerStreamASR, "offline": d.ParaformerOfflineASR,
            "punctuation": d.PunctuationModel}[KIND]()
    if KIND != "stream":
        inst.load()
    arg = "你好" if KIND == "punctuation" else np.full(160, 0.5, np.float32)
    depth = [0]

    def respond(model, kwargs):
        depth[0] += 1
        if depth[0] < LEVELS:
            inst.generate(arg)
        return [{"text": "好。"}]

    engine.respond = respond

    def run():
        depth[0] = 0
        try:
            inst.generate(arg)
        except Exception as e:
            while e.__cause__ is not None:
                e = e.__cause__
            return "%%s at %%d" %% (type(e).__name__, depth[0])
        return "answered %%d" %% depth[0]
"""

SMALL_THREAD = SETUP + """
    results = []
    for size in (32, 40, 48, 64, 96):
        threading.stack_size(size * 1024)
        t = threading.Thread(target=lambda: results.append(run()))
        t.start()
        t.join()
    threading.stack_size(0)
    print(*results, sep="\\n")
"""


@pytest.mark.parametrize("switch", [False, True], ids=["off", "on"])
@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_small_thread_stacks_answer(fresh, kind, switch):
    proc = fresh(SMALL_THREAD % (kind, switch, 1), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[:5] == ["answered 1"] * 5


def test_small_thread_stack_deep_reentry_ends_in_recursion_error(fresh):
    proc = fresh(SMALL_THREAD % ("stream", False, 10 ** 6), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    for line in proc.stdout.split():
        if line.isdigit():
            assert int(line) >= 1
    assert proc.stdout.count("RecursionError") == 5, proc.stdout


# The host sets a small stack size and its thread makes the engine thread;
# the engine's call reaches another model there. The engine thread's stack
# is its own; the host's setting stays as it was.
ENGINE_THREAD_STACK = SETUP + """
    libc = ctypes.CDLL(None)
    punc = d.PunctuationModel()
    punc.load()
    sizes = []

    def stack_size():
        attr = ctypes.create_string_buffer(256)
        addr, size = ctypes.c_void_p(), ctypes.c_size_t()
        libc.pthread_getattr_np(ctypes.c_ulong(threading.get_ident()), attr)
        libc.pthread_attr_getstack(attr, ctypes.byref(addr), ctypes.byref(size))
        libc.pthread_attr_destroy(attr)
        return size.value

    def respond(model, kwargs):
        if "punc_threshold" in kwargs:
            return [{"text": kwargs["input"] + "。"}]
        sizes.append(stack_size())
        return [{"text": punc.generate("好")}]

    engine.respond = respond
    threading.stack_size(64 * 1024)
    out = []
    t = threading.Thread(target=lambda: out.append(inst.generate(arg)))
    t.start()
    t.join()
    print(out == [[{"text": "好。"}]], threading.stack_size() == 64 * 1024,
          sizes[0] >= 4 * 1024 * 1024)
"""


@pytest.mark.skipif(sys.platform != "linux", reason="reads the stack size with glibc")
@pytest.mark.parametrize("kind", ["stream", "offline"])
def test_engine_thread_stack_is_its_own(fresh, kind):
    proc = fresh(ENGINE_THREAD_STACK % (kind, True, 1), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split() == ["True"] * 3


# A coroutine stack of 1 MiB on the heap, entered with swapcontext; the
# callback runs there with the interpreter lock (ctypes takes it back).
FOREIGN_STACK = SETUP + """
    libc = ctypes.CDLL(None)
    CONTEXT = 16384  # more than any ucontext_t
    STACK = 1 << 20
    here, there = ctypes.create_string_buffer(CONTEXT), ctypes.create_string_buffer(CONTEXT)
    stack = ctypes.create_string_buffer(STACK)
    results = []
    body = ctypes.CFUNCTYPE(None)(lambda: results.append(run()))
    assert libc.getcontext(there) == 0
    base = ctypes.addressof(there)
    # uc_link, uc_stack.ss_sp and uc_stack.ss_size on 64-bit glibc
    ctypes.c_void_p.from_address(base + 8).value = ctypes.addressof(here)
    ctypes.c_void_p.from_address(base + 16).value = ctypes.addressof(stack)
    ctypes.c_size_t.from_address(base + 32).value = STACK
    libc.makecontext(there, body, 0)
    assert libc.swapcontext(here, there) == 0
    results.append(run())  # back on the thread's own stack
    print(*results, sep="\\n")
"""


@pytest.mark.skipif(sys.platform != "linux" or platform.libc_ver()[0] != "glibc"
                    or platform.machine() not in ("x86_64", "aarch64"),
                    reason="the ucontext_t layout of 64-bit glibc")
@pytest.mark.parametrize("switch", [False, True], ids=["off", "on"])
@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_foreign_stack_answers(fresh, kind, switch):
    proc = fresh(FOREIGN_STACK % (kind, switch, 20), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.split("\n")[:2] == ["answered 20"] * 2
