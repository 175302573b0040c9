"""The recognition-call rows: each class's call against its plain-Python
equivalent, on an engine model that answers at once (the offline class's
calls, which are mostly the repair, are in rows_repair.py)."""
import numpy as np

import baseline
from host import InstantEngine, QuietLogger, drevant
from rows_audio import silent_chunk
from table import compare, row


def bench_stream(runs):
    rng = np.random.default_rng(2)
    chunk = rng.integers(-20000, 20000, 9_600, dtype=np.int16)
    answer = [{"key": "chunk", "text": "你好"}]
    inst = drevant.ParaformerStreamASR()
    inst.model = InstantEngine(answer)
    plain = baseline.StreamASR(InstantEngine(answer), QuietLogger())
    assert inst.generate(chunk) is answer and plain.generate(chunk) is answer
    ours, base = compare(lambda: inst.generate(chunk), lambda: plain.generate(chunk), runs)
    row("ParaformerStreamASR.generate vs plain Python", 9_600, ours, base, 3.0, runs)
    # A silent chunk that is not final: the gate drops it before the engine.
    quiet = silent_chunk(np.int16, 9_600, rng)
    assert inst.generate(quiet) == [] and plain.generate(quiet) == []
    ours, base = compare(lambda: inst.generate(quiet), lambda: plain.generate(quiet), runs)
    row("ParaformerStreamASR.generate (silent) vs plain Python", 9_600, ours, base, 10.0,
        runs)


def bench_punctuation(runs):
    text = "今天天气很好我们一起去公园散步吧"
    answer = [{"key": "p", "text": text + "。"}]
    inst = drevant.PunctuationModel()
    inst.model = InstantEngine(answer)
    plain = baseline.PunctuationModel(InstantEngine(answer), QuietLogger())
    assert inst.generate(text) == plain.generate(text)
    ours, base = compare(lambda: inst.generate(text), lambda: plain.generate(text), runs)
    row("PunctuationModel.generate vs plain Python", len(text), ours, base, 1.0, runs)
