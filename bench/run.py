"""Benchmarks of the module against NumPy and plain-Python yardsticks.

    bash scripts/bench            # builds the module and prints the table
    bash scripts/bench --quick    # fewer runs
    bash scripts/bench --real-size    # also the engine-thread rows on the real-size model,
                                      # the batched pass's rows and the real-time capacity rows
    bash scripts/bench --engine-threads-only [--real-size]
    bash scripts/bench --capacity-only [--quick]    # the real-time capacity rows alone
    bash scripts/bench --check    # exit status 1 when a target is missed

Each row is printed as soon as it is measured.

Every figure is a ratio against a baseline measured in the same run: each
case alternates our call and the baseline's call, run by run, and compares
medians. The table states the number of runs of each case. A row whose
target is "(none)" reports a figure and says "report" where the others say
whether their target is met; --check holds only the targets. Verdicts are
taken on unrounded figures, and a figure is printed with the decimals that
keep it on the side of its target it is really on."""
import argparse
import gc
import os
import platform
import statistics
import sys
import time
import tracemalloc

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import baseline  # noqa: E402
import meeting  # noqa: E402


def import_drevant():
    """models.drevant and the audio kernel's loops it runs: "baseline" or
    "avx2" when DREVANT_AUDIO_LOOPS forces that set (the import logs it at
    debug level to the host's logger, which listens here while it runs), else
    the best set of this processor."""
    import logging

    said = []
    listener = logging.Handler(logging.DEBUG)
    listener.emit = lambda record: said.append(record.getMessage())
    host = logging.getLogger("velk_asr")
    level = host.level
    host.addHandler(listener)
    host.setLevel(logging.DEBUG)
    try:
        import models.drevant as module
    finally:
        host.removeHandler(listener)
        host.setLevel(level)
    prefix = "Audio kernel loops: "
    loops = [m[len(prefix):] for m in said if m.startswith(prefix)]
    return module, loops[0] if loops else "the processor's best"


drevant, AUDIO_LOOPS = import_drevant()


class QuietLogger:
    def info(self, msg):
        pass

    def debug(self, msg):
        pass

    def error(self, msg):
        pass


class InstantEngine:
    """An engine model whose recognition returns a fixed answer at once."""

    def __init__(self, answer):
        self.answer = answer

    def generate(self, **kwargs):
        return self.answer


def clock(fn, inner):
    t0 = time.perf_counter()
    for _ in range(inner):
        fn()
    return (time.perf_counter() - t0) / inner


def calibrate(fn, target=0.02):
    """Inner repetitions so that one run takes about `target` seconds."""
    n = 1
    while True:
        t = clock(fn, n)
        if t * n >= target or n >= 1 << 20:
            return max(1, int(n * target / max(t * n, 1e-9))) if t * n < target else n
        n *= 4


def compare(ours, base, runs):
    """Median seconds per call of ours and base, alternating run by run."""
    inner = max(calibrate(ours), 1)
    inner_b = max(calibrate(base), 1)
    a, b = [], []
    for _ in range(runs):
        a.append(clock(ours, inner))
        b.append(clock(base, inner_b))
    return statistics.median(a), statistics.median(b)


def fmt_time(s):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return "%.3g %s" % (s / scale, unit)
    return "%.3g ns" % (s / 1e-9)


ROWS = []
MISSED = []  # the targets not met, for --check
HEAD = ("case", "size", "ours (median)", "baseline (median)", "ratio", "target", "met", "runs")
WIDTHS = (94, 7, 13, 17, 8, 10, 6, 4)
REPORT = "report"  # the verdict of a row that reports a figure and holds no target


def verdict(met, what):
    """Returns "met", or "NOT MET" with the target remembered for --check."""
    if not met:
        MISSED.append(what)
    return "met" if met else "NOT MET"


def fmt_against(x, ok, unit="x", digits=2):
    """x with as many decimals as it takes for the printed figure to pass or
    fail ok() as the unrounded one does: 0.8497 against ">= 0.85" prints
    0.8497, never 0.85. The verdict itself is always taken on x."""
    while digits < 6 and ok(float("%.*f" % (digits, x))) != ok(x):
        digits += 1
    return "%.*f%s" % (digits, x, unit)


def at_least(need):
    """The target text and test of a ratio of at least need (None: a report)."""
    if need is None:
        return "(none)", lambda x: True
    return ">= %.4gx" % need, lambda x: x >= need


def print_row(cells):
    print(" | ".join(str(c).ljust(w) for c, w in zip(cells, WIDTHS)).rstrip(), flush=True)


def row(case, size, ours, base, need, runs, same=True):
    """Records a row of the table and prints it at once (the header first).
    need: the least ratio the row must reach, or None for a row that only
    reports; a row whose results differ (same false) is never met."""
    ratio = base / ours if ours else float("inf")
    if not ROWS:
        print_row(HEAD)
        print("-+-".join("-" * w for w in WIDTHS), flush=True)
    target_text, test = at_least(need)
    ok = same and test(ratio)
    if not ok:
        MISSED.append(case)
    said = "NO" if not ok else REPORT if need is None else "yes"
    ROWS.append((case, size, fmt_time(ours), fmt_time(base), fmt_against(ratio, test),
                 target_text, said, str(runs)))
    print_row(ROWS[-1])


# -- normalisation and the silence gate ---------------------------------------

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


# -- recognition calls ---------------------------------------------------------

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


def offline_pair(item):
    answer = [item]
    inst = drevant.ParaformerOfflineASR(spk_model="cam++", spk_revision="v2.0.2",
                                        vad_model="fsmn-vad", punc_model="ct-punc",
                                        enable_spk=True)
    inst.load()
    inst.model = InstantEngine(answer)
    plain = baseline.OfflineASR(InstantEngine(answer), QuietLogger(), drevant.normalize_audio)
    return inst, plain


def bench_offline(runs, slow_runs):
    """The meeting item with 600 sentences (about an hour of speech) and with
    2,400. Against plain Python: >= 150x with one sentence in ten not found,
    >= 20x when every sentence is found."""
    audio = np.zeros(1_600, dtype=np.int16)
    growth = []
    for variant in meeting.VARIANTS:
        need = 150.0 if variant in ("missing", "misheard") else 20.0
        small = meeting.make_item(600, variant, seed=3)
        inst, plain = offline_pair(small)
        ours, base = compare(lambda: inst.generate(audio), lambda: plain.generate(audio),
                             slow_runs)
        row("ParaformerOfflineASR.generate (%s) vs plain Python" % variant,
            len(small["text"]), ours, base, need, slow_runs)
        big = meeting.make_item(2_400, variant, seed=3)
        inst4, plain4 = offline_pair(big)
        ours, base = compare(lambda: inst4.generate(audio), lambda: plain4.generate(audio),
                             slow_runs)
        row("ParaformerOfflineASR.generate (%s, 2,400 sentences) vs plain Python" % variant,
            len(big["text"]), ours, base, need, slow_runs)
        growth.append(growth_in_fresh_process(variant, runs))
    return growth


class FreshResults:
    """An engine model that answers each call with the result item handed to
    it just before: every timed call repairs an item no call has touched yet,
    as a host's calls get a new result from the engine each time."""

    def __init__(self):
        self.item = None

    def generate(self, **kwargs):
        item, self.item = self.item, None
        return [item]


# Larger than any last-level cache of the machines this runs on (32 MB here):
# writing it leaves none of a timed call's objects in the caches or the TLB.
EVICT_BYTES = 256 << 20


def timed_cold(fn, evict):
    """Seconds of one fn() that starts with cold caches and runs with the
    cyclic garbage collector off (as timeit runs): a collection's cost
    depends on everything the process holds, not on the call."""
    evict += 1
    gc.disable()
    try:
        t0 = time.perf_counter()
        fn()
        return time.perf_counter() - t0
    finally:
        gc.enable()


def measure_growth(variant, runs, rounds=3):
    """The 600- and 2,400-sentence offline calls, and a bare walk over the
    same objects (the floor), each on a freshly made result item and with
    cold caches, so that both sizes start alike: a small item left warm in
    the caches against a big one that cannot fit would measure the caches'
    size, and one item repaired again and again would time a second repair
    on the one memory layout that item happened to get. One untimed call of
    each size first (the thread's repair scratch grows to the big one).
    Sizes alternate call by call; each call is timed on its own (a millisecond
    or more, far above the timer's resolution). Prints one JSON line: the
    medians and each round's growth."""
    import json

    audio = np.zeros(1_600, dtype=np.int16)
    engine = FreshResults()
    inst, _ = offline_pair(meeting.make_item(1, variant))
    inst.model = engine
    evict = np.zeros(EVICT_BYTES, dtype=np.uint8)
    sizes = (600, 2_400)

    def once(sentences):
        item = meeting.make_item(sentences, variant, seed=3)
        walked = timed_cold(lambda: walk(item), evict)
        engine.item = item
        called = timed_cold(lambda: inst.generate(audio), evict)
        return called, walked

    for n in sizes:
        once(n)
    calls = {n: [] for n in sizes}
    walks = {n: [] for n in sizes}
    per_round = []
    for _ in range(rounds):
        mine = {n: [] for n in sizes}
        for _ in range(runs):
            for n in sizes:
                called, walked = once(n)
                mine[n].append(called)
                walks[n].append(walked)
        for n in sizes:
            calls[n] += mine[n]
        per_round.append(statistics.median(mine[2_400]) / statistics.median(mine[600]))
    med = {n: statistics.median(calls[n]) for n in sizes}
    floor = statistics.median(walks[2_400]) / statistics.median(walks[600])
    print(json.dumps({"variant": variant,
                      "n1": len(meeting.make_item(600, variant, seed=3)["text"]),
                      "n4": len(meeting.make_item(2_400, variant, seed=3)["text"]),
                      "t1": med[600], "t4": med[2_400], "floor": floor,
                      "rounds": per_round, "runs": runs * rounds}))


def growth_in_fresh_process(variant, runs):
    """measure_growth in a process of its own, so that the heap it runs on is
    not the one the plain-Python comparisons have just churned."""
    import json
    import subprocess

    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--growth", variant,
                           "--growth-runs", str(runs)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError("growth measurement failed:\n" + proc.stderr[-4000:])
    r = json.loads(proc.stdout.strip().splitlines()[-1])
    return (r["variant"], r["n1"], r["n4"], r["t1"], r["t4"], r["floor"], r["rounds"],
            r["runs"])


def repair_scratch(variant, sentences, calls=20):
    """Heap bytes per code point of text that a repair on the meeting item
    keeps for the next call on its thread (its scratch; measured in a thread
    of its own, whose scratch starts empty), and minor page faults per call
    once that scratch is in place. None where glibc's mallinfo2 is missing."""
    import ctypes
    import resource
    import threading

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2

    def in_use():
        m = mallinfo2()
        return m.uordblks + m.hblkhd

    item = meeting.make_item(sentences, variant, seed=3)
    fix = drevant.ParaformerOfflineASR._fix_sentence_timestamps
    out = {}

    def work():
        gc.collect()
        before = in_use()
        fix(item)
        out["kept"] = in_use() - before
        fix(item)
        r0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        for _ in range(calls):
            fix(item)
        out["faults"] = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - r0) / calls

    t = threading.Thread(target=work)
    t.start()
    t.join()
    return len(item["text"]), out["kept"] / len(item["text"]), out["faults"]


def walk(item):
    """Touches every object the repair reads or writes, and nothing else: how
    the memory hierarchy alone scales with the item's size."""
    for s in item["sentence_info"]:
        s.get("text")
        for t in s["timestamp"]:
            t[0] = t[0]
    for t in item["timestamp"]:
        t[0]


def bench_punctuation(runs):
    text = "今天天气很好我们一起去公园散步吧"
    answer = [{"key": "p", "text": text + "。"}]
    inst = drevant.PunctuationModel()
    inst.model = InstantEngine(answer)
    plain = baseline.PunctuationModel(InstantEngine(answer), QuietLogger())
    assert inst.generate(text) == plain.generate(text)
    ours, base = compare(lambda: inst.generate(text), lambda: plain.generate(text), runs)
    row("PunctuationModel.generate vs plain Python", len(text), ours, base, 1.0, runs)


def bench_engine(quick):
    """The real-engine cases (bench/engine.py), in a process of their own: the
    real funasr on the path instead of the stand-in. Target: the module adds
    at most 1 %, so direct time / our time >= 1/1.01."""
    import json
    import subprocess

    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    proc = subprocess.run(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine.py")]
        + (["--quick"] if quick else []), capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError("bench/engine.py failed:\n" + proc.stderr[-4000:])
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            row(r["case"], r["size"], r["ours"], r["base"], 1 / 1.01, r["runs"])


def bench_engine_threads(quick, real_size):
    """Streams sharing one streaming engine model (bench/engine_threads.py),
    one process per model: the tiny one always, the real-size one (about
    840 MB, written once into a cache folder) when asked. A row whose
    threaded results differ from the sequential ones is not met, whatever
    its ratio."""
    import json
    import subprocess

    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "engine_threads.py")
    for model in ("tiny",) + (("real-size",) if real_size else ()):
        proc = subprocess.run([sys.executable, script, "--model", model]
                              + (["--quick"] if quick else []),
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            raise RuntimeError("bench/engine_threads.py failed:\n" + proc.stderr[-4000:])
        for line in proc.stdout.splitlines():
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            same = r["differ"] == 0
            row(r["case"] + ("" if same else " (RESULTS DIFFER: %d streams)" % r["differ"]),
                r["size"], r["ours"], r["base"], r["target"], r["runs"], same)


def bench_stream_batch(quick):
    """Several real-size streams' chunks in one batched pass against the
    same chunks as single engine calls (bench/stream_batch.py, a process of
    its own). Here the ratio is single calls' time / the pass's time; the
    target of 16 streams, a pass at most 0.45 of single calls, reads
    >= 2.22x. A row whose texts differ is not met."""
    import json
    import subprocess

    if os.environ.get("ENGINE_TIER", "1") == "0":
        return
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stream_batch.py")
    # The real engine, never the stand-in: the host tree alone on the path.
    env = dict(os.environ, PYTHONPATH=os.environ.get("DREVANT_HOST", ""), TQDM_DISABLE="1")
    proc = subprocess.run([sys.executable, script] + (["--quick"] if quick else []),
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError("bench/stream_batch.py failed:\n" + proc.stderr[-4000:])
    for line in proc.stdout.splitlines():
        if not line.startswith("{"):
            continue
        r = json.loads(line)
        need = None if r["target"] is None else 1 / r["target"]
        same = r["differ"] == 0

        def met(x, need=need, same=same):
            return same and (need is None or x >= need)

        row(r["case"] + ("" if same else " (TEXTS DIFFER: %d streams)" % r["differ"]),
            r["size"], r["ours"], r["base"], "(none)" if need is None else ">= %.2fx" % need,
            met, r["runs"])


def bench_capacity(quick, out_png):
    """The real-time capacity rows (bench/capacity.py, its own worker
    processes): each line printed as soon as it is measured, then the table
    and the picture."""
    import collections
    import json
    import subprocess
    import threading

    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        print("capacity rows: left out (they need the real engine)")
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "capacity.py")
    print("Real-time capacity: live streams of 600 ms chunks on one shared streaming model")
    print("(each line as it is measured; the machine's other load is shown as 'machine busy')")
    sys.stdout.flush()
    records = []
    # The records are kept beside the picture, so that bench/picture.py can
    # draw it again without the run.
    saved = os.path.splitext(out_png)[0] + ".jsonl"
    os.makedirs(os.path.dirname(saved), exist_ok=True)
    command = [sys.executable, script] + (["--quick"] if quick else [])
    with open(saved, "w") as keep, subprocess.Popen(command, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, text=True,
                                                    env=env) as proc:
        # The engine's own chatter goes to stderr; it is kept for a failure.
        tail = collections.deque(maxlen=200)
        drain = threading.Thread(target=lambda: tail.extend(proc.stderr), daemon=True)
        drain.start()
        for line in proc.stdout:
            if line.startswith("{"):
                r = json.loads(line)
                records.append(r)
                keep.write(line)
                keep.flush()
                text = capacity_line(r)
                if text:
                    print(text, flush=True)
        proc.wait()
        drain.join()
    if proc.returncode != 0:
        raise RuntimeError("bench/capacity.py failed:\n" + "".join(tail)[-4000:])
    print()
    print_capacity_table(records)
    try:
        import picture

        drawn = picture.write(records, out_png)
        print("pictures: %s (records: %s; bench/picture.py redraws from them)" % (
            ", ".join(os.path.relpath(p, ROOT) for p in drawn), os.path.relpath(saved, ROOT)))
    except ImportError as e:
        print("picture: not drawn (%s; scripts/bench installs requirements-bench.txt)" % e)


def fmt_ms(s):
    return "-" if s is None else "%.0f ms" % (s * 1e3) if s >= 0.0995 else "%.1f ms" % (s * 1e3)


def fmt_cores(x):
    return "?" if x is None else "%.1f" % x


def capacity_line(r):
    kind = r["kind"]
    if kind == "machine":
        return ("  %s, %d CPUs, load average %.1f/%.1f/%.1f; %d warm-up + %d measured chunks "
                "per stream" % (r["date"], r["cpus"], *r["load"], r["warmup"], r["measured"]))
    if kind == "limit":
        return ("  %-9s sequential (%s): %s a chunk -> limit %.1f streams (passes: %s); "
                "%.1f cores per chunk (ncpu %s); machine busy %s cores, steal %s%s"
                % (r["model"], r["when"], fmt_ms(r["chunk"]), r["limit"],
                   "/".join("%.1f" % x for x in r["passes"]), r["cores_per_chunk"], r["ncpu"],
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d" % r["differ"]))
    if kind == "probe":
        where = r["model"] if r["processes"] == 1 else "%s x%d" % (r["model"], r["processes"])
        if r.get("p99") is None:
            lat = "no chunk measured"
        else:
            lat = "p50 %-7s p95 %-7s p99 %-7s stream medians %s..%s" % (
                fmt_ms(r["p50"]), fmt_ms(r["p95"]), fmt_ms(r["p99"]), fmt_ms(r["median_min"]),
                fmt_ms(r["median_max"]))
        verdict = ("STOPPED (p99 cannot pass)" if r["stopped"] else
                   "passed" if r["passed"] else "failed (%s behind)" % r["behind"])
        return ("  %-12s %-3s N=%-4d %s  %s; limit %.1f just before (load %.2f); "
                "ours %s cores, machine %s, steal %s%s"
                % (where, r["mode"], r["n"], lat, verdict, r["processes"] * r["limit"],
                   r["load"], fmt_cores(r["cpu_cores"]),
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d streams" % r["differ"]))
    if kind == "capacity":
        where = r["model"] if r["processes"] == 1 else "%s x%d" % (r["model"], r["processes"])
        return ("  %-12s %-3s capacity %d (first failed: %s) against a limit of %.1f next to it "
                "= %.2f (limits during the search %.1f..%.1f); probes %s"
                % (where, r["mode"], r["capacity"], r["below"], r["limit"], r["ratio"],
                   r["processes"] * r["limits"][0], r["processes"] * r["limits"][1],
                   ", ".join(map(str, r["probes"]))))
    if kind == "processes":
        return ("  processes %d: %d streams x %d chunks, throughput %.2fx one process sequential "
                "(%s against %s); busy cores ours %.1f (ncpu %s per process), machine %s, steal %s; "
                "peak RSS per process %s%s"
                % (r["processes"], r["streams"], r["chunks"], r["ratio"], fmt_time(r["wall"]),
                   fmt_time(r["sequential"]), r["our_cores"], r["ncpu"],
                   fmt_cores(r["machine_busy"]), fmt_cores(r["steal"]),
                   " / ".join("%.0f MB" % (peak / 1e6) for _, peak in r["rss"]),
                   "" if not r["differ"] else "  RESULTS DIFFER: %d" % r["differ"]))
    if kind == "summary":
        return None
    if kind == "processes_capacity":
        return "  processes' capacity: %s" % ", ".join(
            "P=%s: %s of %.1f" % (k, v, r["limit"][k]) for k, v in sorted(r["capacity"].items()))
    return "  " + json.dumps(r)


def load_range(records, label, mode, processes):
    """The highest load (N against the limit measured just before) that
    passed and the lowest that failed, over one search's probes."""
    probes = [r for r in records if r["kind"] == "probe" and r["label"] == label
              and r["mode"] == mode and r["processes"] == processes]
    passed = [r["load"] for r in probes if r["passed"]]
    failed = [r["load"] for r in probes if not r["passed"]]
    return "%s / %s" % ("%.2f" % max(passed) if passed else "-",
                        "%.2f" % min(failed) if failed else "-")


def print_capacity_table(records):
    """The capacity rows: per model and mode, and per number of processes.
    Targets: real-size with engine threads on at least 0.9 of the limit, its
    p99 at most 3 chunk times; three processes at least 2.7 times one."""
    head = ("model", "engine threads", "capacity", "first failed", "limit next to it",
            "limit seen", "of limit", "target", "p99 at capacity", "chunk times", "target",
            "met", "load passed / failed")
    rows = []
    for r in records:
        if r["kind"] != "summary":
            continue
        targeted = r["model"] == "real-size" and r["mode"] == "on"
        p99c = r["p99_chunks"]
        enough = lambda x: x >= 0.9  # noqa: E731
        soon = lambda x: x <= 3  # noqa: E731
        met = (enough(r["ratio"]) and p99c is not None and soon(p99c)) if targeted else True
        if not met:
            MISSED.append("capacity %s, engine threads %s" % (r["model"], r["mode"]))
        seen = [r["limits"][0], r["limits"][1], r["limit_before"], r["limit_after"]]
        rows.append((r["model"], r["mode"], str(r["capacity"]), str(r["below"]),
                     "%.1f" % r["limit"], "%.1f..%.1f" % (min(seen), max(seen)),
                     fmt_against(r["ratio"], enough, ""), ">= 0.9" if targeted else "(none)",
                     fmt_ms(r["p99"]),
                     "-" if p99c is None else fmt_against(p99c, soon, "", digits=1),
                     "<= 3" if targeted else "(none)",
                     REPORT if not targeted else "yes" if met else "NO",
                     load_range(records, r["label"], r["mode"], 1)))
    caps = next((r for r in records if r["kind"] == "processes_capacity"), None)
    if caps:
        c = {int(k): v for k, v in caps["capacity"].items()}
        lim = {int(k): v for k, v in caps["limit"].items()}
        for p in sorted(c):
            ratio = c[p] / c[1] if c.get(1) else 0.0
            targeted = p == 3
            scales = lambda x: x >= 2.7  # noqa: E731
            rows.append(("real-size, %d process%s" % (p, "" if p == 1 else "es"), "on",
                         str(c[p]), "-", "%.1f" % lim[p], "-",
                         fmt_against(ratio, scales, "x one process"),
                         ">= 2.7x" if targeted else "(none)", "-", "-", "-",
                         ("yes" if verdict(scales(ratio), "capacity of 3 processes") == "met"
                          else "NO") if targeted else REPORT,
                         load_range(records, "processes", "on", p)))
    if not rows:
        return
    widths = [max(len(x[i]) for x in rows + [head]) for i in range(len(head))]
    print("Real-time capacity: the largest N with p99 < 600 ms and no stream behind")
    print(" | ".join(h.ljust(w) for h, w in zip(head, widths)))
    print("-+-".join("-" * w for w in widths))
    for x in rows:
        print(" | ".join(c.ljust(w) for c, w in zip(x, widths)))


def repair_instructions(variant, sentences):
    """Instructions executed inside one repair call, counted by callgrind
    (independent of caches and of other load on the machine)."""
    import re
    import shutil
    import subprocess
    import tempfile

    if shutil.which("valgrind") is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        proc = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(tmp, "cg"),
             "--toggle-collect=drevant::repair_py::fix_sentence_timestamps*", sys.executable,
             os.path.join(os.path.dirname(os.path.abspath(__file__)), "repair_once.py"),
             str(sentences), variant],
            capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", proc.stderr)
    return int(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer runs")
    parser.add_argument("--instructions", action="store_true",
                        help="also count the repair's instructions under callgrind")
    parser.add_argument("--real-size", action="store_true",
                        default=os.environ.get("BENCH_REAL_SIZE", "0") == "1",
                        help="also the engine-thread rows on the real-size streaming model "
                             "(written once, about 840 MB; BENCH_REAL_SIZE=1 does the same)")
    parser.add_argument("--engine-threads-only", action="store_true",
                        help="only the rows of streams sharing one engine model")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a target is missed (the plain run "
                             "reports and exits 0)")
    parser.add_argument("--capacity-only", action="store_true",
                        help="only the real-time capacity rows (tiny and real-size models, "
                             "engine threads on and off, 1 to 3 processes) and the serving pictures")
    parser.add_argument("--picture", default=os.path.join(ROOT, "docs", "serving.png"),
                        help="where the capacity rows draw their picture")
    parser.add_argument("--growth", metavar="VARIANT", help=argparse.SUPPRESS)
    parser.add_argument("--growth-runs", type=int, default=21, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.growth:
        drevant.logger = QuietLogger()
        measure_growth(args.growth, args.growth_runs)
        return
    runs, big_runs, slow_runs = (5, 3, 3) if args.quick else (21, 9, 7)
    drevant.logger = QuietLogger()
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print("models.drevant benchmarks: Python %s, NumPy %s, %s, %d CPUs (%d usable), %s"
          % (platform.python_version(), np.__version__, platform.machine(),
             os.cpu_count() or 0, usable or 0, time.strftime("%Y-%m-%d")))
    print("ratio = baseline time / our time (higher is better); audio kernel loops: %s "
          "(DREVANT_AUDIO_LOOPS=baseline or avx2 forces a set)" % AUDIO_LOOPS)
    print()
    if args.engine_threads_only:
        bench_engine_threads(args.quick, args.real_size)
        return finish(args.check)
    if args.capacity_only:
        bench_capacity(args.quick, args.picture)
        return finish(args.check)
    bench_normalisation(runs, big_runs)
    bench_stream(runs)
    growth = bench_offline(runs, slow_runs)
    bench_punctuation(runs)
    bench_engine(args.quick)
    bench_engine_threads(args.quick, args.real_size)
    if args.real_size:
        bench_stream_batch(args.quick)
        print()
        bench_capacity(args.quick, args.picture)
    print()
    print("ParaformerOfflineASR.generate growth for four times the size, against the floor: at")
    print("most 1.125 times the floor's growth (4.5x on a floor of 4x)")
    print("(each variant in a fresh process, every call on a new result item with cold caches;")
    print(" growth and floor are reports: the floor is how a bare Python walk over the same")
    print(" objects grows on this machine, measured beside the calls; rounds: the growth of")
    print(" each of three rounds)")
    beyond_floor = lambda x: x <= 1.125  # noqa: E731
    for variant, n1, n4, t1, t4, floor, rounds, r in growth:
        ratio = t4 / t1
        print("  %-10s %6d chars: %-9s %6d chars: %-9s growth %.3fx  floor %.3fx  beyond the "
              "floor %s  %-7s rounds %s  (runs %d)"
              % (variant, n1, fmt_time(t1), n4, fmt_time(t4), ratio, floor,
                 fmt_against(ratio / floor, beyond_floor, digits=3),
                 verdict(beyond_floor(ratio / floor), "growth " + variant),
                 "/".join("%.3f" % g for g in rounds), r))
    print("Repair scratch kept by the thread: at most 16 B per code point of text")
    for variant in meeting.VARIANTS:
        for sentences in (600, 2_400):
            got = repair_scratch(variant, sentences)
            if got is None:
                print("  %-10s not measurable here (no mallinfo2)" % variant)
                break
            n, per_char, faults = got
            small = lambda x: x <= 16  # noqa: E731
            print("  %-10s %6d chars: %s B per code point  %-7s minor faults per call %.1f"
                  % (variant, n, fmt_against(per_char, small, ""),
                     verdict(small(per_char), "scratch " + variant), faults))
    if args.instructions:
        print("Repair instructions (callgrind), 600 vs 2,400 sentences: linear work means about 4x")
        for variant in meeting.VARIANTS:
            i1 = repair_instructions(variant, 600)
            i4 = repair_instructions(variant, 2_400)
            linear = lambda x: x <= 4.5  # noqa: E731
            if i1 and i4:
                print("  %-10s %12d -> %12d instructions: %s  %s"
                      % (variant, i1, i4, fmt_against(i4 / i1, linear, digits=3),
                         verdict(linear(i4 / i1), "instructions " + variant)))
            else:
                print("  %-10s valgrind not available" % variant)
    print()
    print("Peak memory rise while normalising 9,600,000 int16 samples (one float64 result is 76.8 MB)")
    for label, rise, limit in bench_memory():
        within = lambda x, limit=limit: x <= limit / 1e6  # noqa: E731
        said = "  (a report)" if limit is None else ("  limit %.1f MB: %s" % (
            limit / 1e6, verdict(rise <= limit, "memory " + label)))
        shown = "%7.1f MB" % (rise / 1e6) if limit is None else fmt_against(
            rise / 1e6, within, " MB", digits=1).rjust(10)
        print("  %-42s %s%s" % (label, shown, said), flush=True)
    return finish(args.check)


def finish(check):
    """With --check, a missed target makes the exit status 1."""
    if MISSED:
        print()
        print("%d target%s missed: %s" % (len(MISSED), "" if len(MISSED) == 1 else "s",
                                          "; ".join(MISSED)))
    if check and MISSED:
        sys.exit(1)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)  # each line as soon as it is measured
    main()
