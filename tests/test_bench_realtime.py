"""The arithmetic behind the benchmark's real-time capacity rows
(bench/realtime.py): percentiles, when a run has certainly failed, and the
search over the number of streams. Nothing here is timed."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))

import realtime  # noqa: E402


@pytest.mark.parametrize("values, q, want", [
    (list(range(1, 101)), 99, 99),
    (list(range(1, 101)), 50, 50),
    (list(range(1, 101)), 100, 100),
    ([5, 1, 3], 50, 3),
    ([5, 1, 3], 99, 5),
    ([0.2], 99, 0.2),
    (list(range(1, 31)), 99, 30),  # 30 chunks: the 99th is the largest
])
def test_percentile_is_nearest_rank(values, q, want):
    assert realtime.percentile(values, q) == want


def test_percentile_of_nothing_refuses():
    with pytest.raises(ValueError):
        realtime.percentile([], 99)


@pytest.mark.parametrize("total", [1, 30, 99, 100, 101, 150, 990, 3000, 3001])
def test_late_allowed_is_the_last_count_the_percentile_survives(total):
    """With late_allowed(total) chunks at the bound the 99th percentile is
    still under it; one more and it is not, whatever the others are."""
    allowed = realtime.late_allowed(total)
    on_time = [0.0] * (total - allowed) + [0.6] * allowed
    assert realtime.percentile(on_time, 99) < 0.6
    if allowed < total:
        one_more = [0.0] * (total - allowed - 1) + [0.6] * (allowed + 1)
        assert realtime.percentile(one_more, 99) >= 0.6


def test_judge_counts_streams_that_fell_behind():
    latencies = [0.1] * 300
    assert realtime.judge(latencies, [0.1, 0.2, 0.6]) == (True, 0)
    assert realtime.judge(latencies, [0.1, 0.61, 0.9]) == (False, 2)
    assert realtime.judge([0.1] * 290 + [0.7] * 10, [0.1]) == (False, 0)


class Oracle:
    """ok(n) for a machine whose capacity is `capacity`; records the probes."""

    def __init__(self, capacity):
        self.capacity = capacity
        self.asked = []

    def __call__(self, n):
        self.asked.append(n)
        return n <= self.capacity


@pytest.mark.parametrize("upper", [1, 7, 40, 150])
@pytest.mark.parametrize("guess_of", [0.05, 0.6, 0.9, 1.0, 1.4])
def test_search_finds_every_capacity_exactly_given_probes(upper, guess_of):
    for capacity in range(0, upper + 1):
        oracle = Oracle(capacity)
        guess = max(1, round(guess_of * upper))
        found, probes = realtime.search_capacity(oracle, guess, upper, max_probes=60,
                                                 tolerance=0)
        assert found == capacity, (capacity, guess, probes)
        assert all(1 <= n <= upper for n in oracle.asked)
        assert len(set(oracle.asked)) == len(oracle.asked), "a probe ran twice"
        assert probes == [(n, n <= capacity) for n in oracle.asked]


@pytest.mark.parametrize("capacity, guess, upper", [
    (110, 108, 150),  # the tiny model: the guess close below capacity
    (6, 6, 10),  # the real-size model: a handful of streams
    (5, 7, 10),  # the guess above capacity
    (12, 16, 25),  # three processes, the guess from one process's figure
])
def test_search_settles_within_the_bench_budget(capacity, guess, upper):
    oracle = Oracle(capacity)
    found, probes = realtime.search_capacity(oracle, guess, upper, max_probes=6)
    assert len(probes) <= 6
    assert found <= capacity
    assert capacity - found <= max(1, int(0.03 * capacity))


def test_search_stops_at_the_probe_budget_with_a_passing_figure():
    oracle = Oracle(1000)
    found, probes = realtime.search_capacity(oracle, 10, 5000, max_probes=3)
    assert len(oracle.asked) == 3
    assert found == max(n for n, passed in probes if passed)
