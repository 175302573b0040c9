"""The audio rows: normalisation and the silence gate against the NumPy
recipe and a bare astype, and the peak memory of a long chunk."""
import gc
import tracemalloc

import numpy as np

import baseline
from host import InstantEngine, drevant
from table import compare, fmt_against, row, verdict


def silent_chunk(dtype, n, rng):
    """Quiet noise (peak below 0.01 after normalisation): the gate drops it, so
    the call is normalisation plus peak and nothing else."""
    if dtype == np.int16:
        return rng.integers(-300, 300, n, dtype=np.int16)
    # Bounded noise: a normal draw at this size has samples past 0.01 now and then.
    return rng.uniform(-0.009, 0.009, n).astype(dtype)


def bench_normalisation(runs, big_runs):
    rng = np.random.default_rng(1)
    inst = drevant.ParaformerStreamASR()
    inst.model = InstantEngine([])
    cases = [(np.int16, 160), (np.int16, 9_600), (np.int16, 960_000), (np.int16, 9_600_000),
             (np.float32, 9_600), (np.float64, 9_600)]
    for dtype, n in cases:
        a = silent_chunk(dtype, n, rng)
        r = big_runs if n >= 960_000 else runs
        assert inst.generate(a) == []
        ours, recipe = compare(lambda: inst.generate(a), lambda: baseline.normalize_with_peak(a), r)
        name = "normalise+peak %s" % np.dtype(dtype).name
        if n == 9_600:
            row(name + " vs NumPy recipe", n, ours, recipe, 2.0, r)
        elif n == 9_600_000:
            row(name + " vs NumPy recipe", n, ours, recipe, 1.5, r)
        else:
            row(name + " vs NumPy recipe", n, ours, recipe, None, r)
        ours2, bare = compare(lambda: inst.generate(a), lambda: a.astype(np.float64), r)
        row(name + " vs bare astype", n, ours2, bare, 1 / 1.3, r)
    # The gate drops the chunks above before converting them; the conversion
    # itself, as _normalize_audio runs it on a loud chunk:
    for dtype in (np.int16, np.float32, np.float64):
        a = (rng.uniform(-0.5, 0.5, 9_600) * (32767 if dtype == np.int16 else 1)).astype(dtype)
        ours, bare = compare(lambda: inst._normalize_audio(a), lambda: a.astype(np.float64), runs)
        row("_normalize_audio %s vs bare astype" % np.dtype(dtype).name, 9_600, ours, bare,
            1 / 1.3, runs)


def bench_memory():
    """Peak traced memory (NumPy reports its buffers to tracemalloc)."""
    inst = drevant.ParaformerStreamASR()
    inst.model = InstantEngine([])
    a = np.full(9_600_000, 1000, dtype=np.int16)  # loud: passes the silence gate
    quiet = np.ones(9_600_000, dtype=np.int16)
    result_bytes = 9_600_000 * 8
    out = []
    for label, fn, limit in (
            ("_normalize_audio int16", lambda: inst._normalize_audio(a), result_bytes + (1 << 20)),
            ("generate int16 (dropped by the engine)", lambda: inst.generate(a),
             result_bytes + (1 << 20)),
            ("generate int16 (4800000, 2)", lambda: inst.generate(a.reshape(-1, 2)),
             result_bytes + (1 << 20)),
            ("generate int16 quiet (dropped by the gate)", lambda: inst.generate(quiet),
             1 << 20),
            ("NumPy recipe int16 (4800000, 2)",
             lambda: baseline.normalize_with_peak(a.reshape(-1, 2)), None)):
        gc.collect()
        tracemalloc.start()
        tracemalloc.reset_peak()
        base_now, _ = tracemalloc.get_traced_memory()
        fn()
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        rise = peak - base_now
        out.append((label, rise, limit))
    return out


def report_memory():
    print("Peak memory rise while normalising 9,600,000 int16 samples (one float64 result is 76.8 MB)")
    for label, rise, limit in bench_memory():
        within = lambda x, limit=limit: x <= limit / 1e6  # noqa: E731
        said = "  (a report)" if limit is None else ("  limit %.1f MB: %s" % (
            limit / 1e6, verdict(rise <= limit, "memory " + label)))
        shown = "%7.1f MB" % (rise / 1e6) if limit is None else fmt_against(
            rise / 1e6, within, " MB", digits=1).rjust(10)
        print("  %-42s %s%s" % (label, shown, said), flush=True)
