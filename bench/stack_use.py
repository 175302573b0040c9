"""How much C stack one member call takes below its caller's frame, on the
engine stand-in: what the room kept free at each level of a re-entry must
cover (stack_room.cpp sizes its reserve from these figures).

    PYTHONPATH=<staged host>:standins/engine python bench/stack_use.py

Needs a C compiler (cc). The thread's unused stack below the caller is
painted with a pattern, the member runs, and the lowest byte it changed
shows how deep it went. Also prints how much of a 32 KiB thread's stack the
interpreter's thread start takes before the thread's target runs."""
import ctypes
import os
import subprocess
import sys
import tempfile
import threading

import numpy as np

HELPER = r"""
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <string.h>
static uintptr_t low_bound(size_t *size) {
    pthread_attr_t a; void *addr; size_t s;
    pthread_getattr_np(pthread_self(), &a);
    pthread_attr_getstack(&a, &addr, &s);
    pthread_attr_destroy(&a);
    if (size) *size = s;
    return (uintptr_t)addr;
}
__attribute__((noinline)) uintptr_t paint(void) {
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    uintptr_t low = low_bound(0) + 8192;
    volatile unsigned char *p = (volatile unsigned char *)low;
    for (uintptr_t a = low; a < here - 256; ++a) p[a - low] = 0xA5;
    return here - 256;
}
uintptr_t lowest(void) {
    uintptr_t low = low_bound(0) + 8192;
    const unsigned char *p = (const unsigned char *)low;
    uintptr_t a = low;
    while (p[a - low] == 0xA5) ++a;
    return a;
}
uintptr_t used_above(void) {
    size_t size;
    uintptr_t low = low_bound(&size);
    return low + size - (uintptr_t)__builtin_frame_address(0);
}
"""


def helper():
    folder = tempfile.mkdtemp()
    src = os.path.join(folder, "paint.c")
    lib = os.path.join(folder, "paint.so")
    with open(src, "w") as f:
        f.write(HELPER)
    subprocess.run(["cc", "-O1", "-shared", "-fPIC", "-o", lib, src], check=True)
    dll = ctypes.CDLL(lib)
    for name in ("paint", "lowest", "used_above"):
        getattr(dll, name).restype = ctypes.c_size_t
    return dll


def main():
    import models.drevant as d
    from funasr import engine

    lib = helper()
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                              "debug": lambda s, m: None})()
    stream = d.ParaformerStreamASR()
    offline = d.ParaformerOfflineASR(vad_model="fsmn-vad", punc_model="ct-punc")
    offline.load()
    punc = d.PunctuationModel()
    punc.load()
    chunk = np.full(1600, 0.5, np.float32)
    item = {"text": "你好世界", "timestamp": [[0, 100], [100, 200], [200, 300], [300, 400]],
            "sentence_info": [{"text": "你好世界", "start": 0, "end": 400,
                               "timestamp": [[0, 100], [100, 200], [200, 300], [300, 400]]}]}

    def answer(model, kw):
        if "punc_threshold" in kw:
            return [{"text": kw["input"]}]
        if "cache" in kw:
            return [{"text": "好"}]
        return [dict(item)]

    def fail(model, kw):
        raise ValueError("boom")

    cases = [
        ("stream generate", answer, lambda: stream.generate(chunk)),
        ("stream generate, engine raises", fail, lambda: stream.generate(chunk)),
        ("offline generate", answer, lambda: offline.generate(chunk)),
        ("offline generate, engine raises", fail, lambda: offline.generate(chunk)),
        ("punctuation generate", answer, lambda: punc.generate("你好")),
        ("punctuation generate, engine raises", fail, lambda: punc.generate("你好")),
        ("stream constructor", answer, lambda: d.ParaformerStreamASR(model_path=os.getcwd())),
        ("offline repair alone", answer,
         lambda: d.ParaformerOfflineASR._fix_sentence_timestamps(dict(item))),
    ]
    rows = []

    def measure():
        for name, respond, run in cases:
            engine.respond = respond
            worst = 0
            for _ in range(3):
                top = lib.paint()
                try:
                    run()
                except RuntimeError:
                    pass
                worst = max(worst, top - lib.lowest())
            rows.append((name, worst))

    for switch in (False, True):
        d.set_engine_threads(switch)
        rows.clear()
        t = threading.Thread(target=measure)
        t.start()
        t.join()
        print("engine threads %s (Python %d.%d)" % (("off", "on")[switch], *sys.version_info[:2]))
        for name, used in rows:
            print("  %-40s %6d bytes" % (name, used))
    d.set_engine_threads(False)

    above = []
    threading.stack_size(32 * 1024)
    t = threading.Thread(target=lambda: above.append(lib.used_above()))
    t.start()
    t.join()
    threading.stack_size(0)
    print("thread start, before the target: %d bytes of a 32 KiB stack" % above[0])


if __name__ == "__main__":
    main()
