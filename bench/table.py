"""The table of the benchmarks: timing by alternating runs, the rows with
their targets and verdicts, and the exit status of --check."""
import statistics
import sys
import time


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


def finish(check):
    """With --check, a missed target makes the exit status 1."""
    if MISSED:
        print()
        print("%d target%s missed: %s" % (len(MISSED), "" if len(MISSED) == 1 else "s",
                                          "; ".join(MISSED)))
    if check and MISSED:
        sys.exit(1)
