"""Stream batching: the setting, and that on the engine stand-in (which the
batched pass does not understand) every call still runs alone, with one info
line per engine model saying why."""
import gc
import sys
import time
import weakref

import numpy as np
import pytest

from engine_calls import LOUD, WAIT, Gate, finished, in_thread

PASS_MODULE = "models.drevant._stream_batch"
NO_BATCH = " does not batch: "


class Int(int):
    pass


@pytest.fixture
def settings(drevant):
    """Leaves both settings as every test finds them."""
    yield
    drevant.set_stream_batching(0)
    drevant.set_engine_threads(False)


@pytest.mark.parametrize("bad, error, match", [
    (True, TypeError, r"'max_streams' must be int, not bool\n"),
    (False, TypeError, r"'max_streams' must be int, not bool\n"),
    (2.0, TypeError, r"'max_streams' must be int, not float$"),
    ("2", TypeError, r"'max_streams' must be int, not str$"),
    (None, TypeError, r"'max_streams' must be int, not NoneType$"),
    (np.int64(2), TypeError, r"'max_streams' must be int, not numpy\.int64$"),
    (Int(2), TypeError, r"'max_streams' must be int, not Int\n"),
    (-1, ValueError, r"'max_streams' must be from 0 to 256, not -1$"),
    (257, ValueError, r"'max_streams' must be from 0 to 256, not 257$"),
    (2 ** 70, ValueError, r"must be from 0 to 256, not %d$" % 2 ** 70),
])
def test_a_refused_setting_changes_nothing(drevant, settings, bad, error, match):
    drevant.set_stream_batching(5)
    with pytest.raises(error, match=match):
        drevant.set_stream_batching(bad)
    assert drevant.get_stream_batching() == 5


def test_the_setting_is_kept_with_threads_off_and_across_fork(fresh):
    proc = fresh("""
        import os
        import models.drevant as d
        seen = [d.get_stream_batching()]
        for n in (0, 1, 256, 16):
            assert d.set_stream_batching(n) is None
            seen.append(d.get_stream_batching())
        seen.append(d.get_engine_threads())
        pid = os.fork()
        if pid == 0:
            os._exit(d.get_stream_batching())
        _, status = os.waitpid(pid, 0)
        seen.append(os.waitstatus_to_exitcode(status))
        print(seen)
    """)
    assert proc.stdout.strip() == "[0, 0, 1, 256, 16, False, 16]"


def batch_lines(log):
    return [(level, msg) for level, msg in log.records if NO_BATCH in msg]


def test_at_acquisition_one_info_line_per_model_and_every_call_alone(drevant, engine, log,
                                                                     settings):
    drevant.set_engine_threads(True)
    drevant.set_stream_batching(8)
    recognizers = [drevant.ParaformerStreamASR() for _ in range(4)]
    other = drevant.ParaformerStreamASR(model="other")
    lines = batch_lines(log)
    assert [(level, msg.partition(NO_BATCH)[0]) for level, msg in lines] == [
        ("info", "FunASR model paraformer-zh-streaming"), ("info", "FunASR model other")]
    model = recognizers[0].model
    assert all(r.model is model for r in recognizers) and other.model is not model

    # The pass module compiled without torch; its plan gives the reason logged.
    reason = sys.modules[PASS_MODULE].plan(model)
    assert isinstance(reason, str) and lines[0][1].endswith(NO_BATCH + reason)
    assert "torch" not in sys.modules

    gate = Gate()
    model.respond = gate
    first = in_thread(lambda: recognizers[0].generate(LOUD))
    assert gate.entered.wait(WAIT)
    rest = [in_thread(lambda r=r: r.generate(LOUD * (i + 2) / 8))
            for i, r in enumerate(recognizers[1:])]
    gate.open.set()
    outs = finished(first, *rest)
    assert [o.get("result") for o in outs] == [[{"text": "好"}]] * 4
    assert gate.calls == 4  # one engine call per chunk
    assert batch_lines(log) == lines


def test_a_verdict_keeps_no_model_alive(drevant, engine, log, settings):
    drevant.set_engine_threads(True)
    drevant.set_stream_batching(8)
    asr = drevant.ParaformerStreamASR()
    assert batch_lines(log)
    gone = weakref.ref(asr.model)
    del asr
    drevant.ParaformerStreamASR._model_cache.clear()
    engine.reset()  # the stand-in's own list of the models it built
    gc.collect()
    assert gone() is None


def test_on_the_engine_thread_when_batching_comes_later(drevant, engine, log, settings):
    """Batching switched on after the model's acquisition: the verdict is made
    on the engine thread once a pass could be made, logged once."""
    drevant.set_engine_threads(True)
    recognizers = [drevant.ParaformerStreamASR() for _ in range(4)]
    model = recognizers[0].model
    assert batch_lines(log) == []
    drevant.set_stream_batching(4)
    deadline = time.monotonic() + WAIT
    rounds = 0
    while not batch_lines(log):
        assert time.monotonic() < deadline, "no call was ever queued behind another"
        rounds += 1
        gate = Gate()
        model.respond = gate
        first = in_thread(lambda: recognizers[0].generate(LOUD))
        assert gate.entered.wait(WAIT)
        rest = [in_thread(lambda r=r: r.generate(LOUD)) for r in recognizers[1:]]
        time.sleep(0.01 * rounds)  # more room for the callers to queue each round
        gate.open.set()
        outs = finished(first, *rest)
        assert [o.get("result") for o in outs] == [[{"text": "好"}]] * 4
        assert gate.calls == 4
    ((level, msg),) = batch_lines(log)
    assert level == "info"
    assert msg.startswith("FunASR model %s at 0x" % type(model).__name__)
