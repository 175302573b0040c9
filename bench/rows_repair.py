"""The repair rows: the offline generate calls on the synthetic meeting items
against plain Python, their growth with the item's size (each variant in a
fresh process), the scratch a thread keeps and, under callgrind, the
instructions of one repair."""
import gc
import os
import statistics
import sys
import time

import numpy as np

import baseline
import meeting
from host import InstantEngine, QuietLogger, drevant
from table import compare, fmt_against, fmt_time, row, verdict


HERE = os.path.dirname(os.path.abspath(__file__))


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

    proc = subprocess.run([sys.executable, os.path.join(HERE, "run.py"), "--growth", variant,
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
             os.path.join(HERE, "repair_once.py"),
             str(sentences), variant],
            capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", proc.stderr)
    return int(found.group(1)) if found else None


def report_growth(growth):
    """The growth of the offline calls for four times the size (bench_offline's
    measurements), against the floor."""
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


def report_scratch():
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


def report_instructions():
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
