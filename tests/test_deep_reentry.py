"""An engine that calls back into a recognizer sharing its model, from inside
generate, without end: the thread's stack must not run out, whatever its
size; the innermost level ends in RecursionError."""
import pytest

DEEP_CASE = """
    import sys, threading
    import numpy as np
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                              "debug": lambda s, m: None})()
    KIND, SWITCH = %r, %r
    sys.setrecursionlimit(10 ** 6)
    d.set_engine_threads(SWITCH)
    inst = {"stream": d.ParaformerStreamASR, "offline": d.ParaformerOfflineASR,
            "punctuation": d.PunctuationModel}[KIND]()
    if KIND != "stream":
        inst.load()
    arg = "你好" if KIND == "punctuation" else np.full(160, 0.5, np.float32)
    depth = [0]

    def respond(model, kwargs):
        depth[0] += 1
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
            return type(e).__name__, depth[0]
        return "returned", depth[0]

    results = [run()]
    for size in (256, 384, 512, 1024, 8192):
        threading.stack_size(size * 1024)
        t = threading.Thread(target=lambda: results.append(run()))
        t.start()
        t.join()
    for outcome, levels in results:
        print(outcome, levels > 2)
"""


@pytest.mark.parametrize("switch", [False, True], ids=["off", "on"])
@pytest.mark.parametrize("kind", ["stream", "offline", "punctuation"])
def test_deep_reentry_ends_in_recursion_error(fresh, kind, switch):
    proc = fresh(DEEP_CASE % (kind, switch), check=False)
    assert proc.returncode == 0, proc.stderr[-3000:]
    outcome = "returned" if kind == "punctuation" else "RecursionError"
    assert proc.stdout.split() == [outcome, "True"] * 6


REACH_CASE = """
    import sys, threading
    import numpy as np
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None,
                              "debug": lambda s, m: None})()
    sys.setrecursionlimit(10 ** 6)
    inst = d.ParaformerStreamASR()
    arg = np.full(160, 0.5, np.float32)
    depth = [0]

    def respond(model, kwargs):
        depth[0] += 1
        inst.generate(arg)
        return [{"text": "好"}]

    engine.respond = respond

    def run():
        depth[0] = 0
        try:
            inst.generate(arg)
        except RuntimeError:
            pass
        reached.append(depth[0])

    reached = []
    for size in (256, 512):
        threading.stack_size(size * 1024)
        t = threading.Thread(target=run)
        t.start()
        t.join()
    print(*reached)
"""


def test_the_room_kept_free_grows_with_the_stack(fresh):
    """Re-entry on a 512 KiB thread goes about twice as deep as on a 256 KiB
    one: the room kept free is a share of the stack. A fixed amount kept
    free would let the larger stack go deeper still (about 2.33 times for
    64 KiB)."""
    proc = fresh(REACH_CASE)
    small, large = map(int, proc.stdout.split())
    assert small > 2
    assert 1.85 < large / small < 2.2, (small, large)
