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
import os
import platform
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from host import AUDIO_LOOPS, QuietLogger, ROOT, drevant  # noqa: E402
from rows_audio import bench_normalisation, report_memory  # noqa: E402
from rows_calls import bench_punctuation, bench_stream  # noqa: E402
from rows_capacity import bench_capacity  # noqa: E402
from rows_engine import bench_engine, bench_engine_threads, bench_stream_batch  # noqa: E402
from rows_repair import (bench_offline, measure_growth, report_growth,  # noqa: E402
                         report_instructions, report_scratch)
from table import finish  # noqa: E402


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
    report_growth(growth)
    report_scratch()
    if args.instructions:
        report_instructions()
    print()
    report_memory()
    return finish(args.check)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)  # each line as soon as it is measured
    main()
