"""The arithmetic of the real-time capacity rows (bench/capacity.py): latency
percentiles, when a run has certainly failed, and the search over the number
of streams. Plain Python, no engine, so that tests/test_bench_realtime.py can
check it."""
import math

PERIOD = 0.6  # seconds of audio per chunk: a chunk is due every 600 ms


def percentile(values, q):
    """The nearest-rank q-th percentile (0 < q <= 100): the smallest value
    that at least q % of the values do not exceed."""
    if not values:
        raise ValueError("percentile of no values")
    ordered = sorted(values)
    rank = max(1, math.ceil(q / 100.0 * len(ordered)))
    return ordered[rank - 1]


def late_allowed(total, q=99):
    """How many of `total` latencies may reach the bound while the q-th
    percentile stays under it. One more late chunk settles the run: its
    percentile can no longer come in under the bound, whatever the chunks
    still to come do."""
    return total - max(1, math.ceil(q / 100.0 * total))


def judge(latencies, last_latencies, bound=PERIOD):
    """Whether a run of streams kept up: the 99th percentile of every
    measured chunk's latency under `bound`, and no stream's last chunk
    answered more than `bound` after it was due (a stream that fell behind).
    last_latencies holds each stream's last chunk's latency."""
    behind = sum(1 for x in last_latencies if x > bound)
    return percentile(latencies, 99) < bound and behind == 0, behind


def search_capacity(ok, guess, upper, max_probes, tolerance=0.03):
    """The largest n in 1..upper for which ok(n) holds, assuming that it holds
    up to some n and not past it, with at most max_probes calls of ok.

    Gallops from `guess` (up in doubling steps while ok holds, down by a
    quarter each time while it fails), then bisects between the largest n that passed and
    the smallest that failed; stops when they are within `tolerance` of the
    passing one (at least one stream apart). upper + 1 counts as failed
    without a probe. Returns (capacity, probes): 0 when even n = 1 failed,
    probes the (n, passed) pairs in the order they ran."""
    lo, hi = 0, upper + 1  # largest known to pass, smallest known to fail
    probes = []
    n = min(max(1, guess), upper)
    step = max(1, math.ceil(0.15 * n))

    def settled():
        return hi - lo <= max(1, math.floor(tolerance * lo))

    while len(probes) < max_probes and not settled():
        passed = bool(ok(n))
        probes.append((n, passed))
        if passed:
            lo = n
        else:
            hi = n
        if settled():
            break
        if hi == upper + 1:  # nothing failed yet: gallop up
            n = min(upper, lo + step)
            step *= 2
        elif lo == 0:  # nothing passed yet: a quarter down each time
            n = max(1, min(hi - 1, math.floor(0.75 * hi)))
        else:
            n = (lo + hi) // 2
    return lo, probes
