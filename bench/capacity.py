"""Live streams on the real engine: how many one shared streaming model serves
in real time, and how several processes go past one model.

Run by bench/run.py (the real funasr on the path, no stand-in); prints one
JSON object per measurement on stdout, each as soon as it is measured:

    python bench/capacity.py [--quick] [--models tiny,real-size] [--processes 3]
    python bench/capacity.py --batching 16 --modes batched,on --processes 0

Modes: "on" (engine threads on), "off" (engine threads off) and, with
--batching N, "batched" (engine threads on, set_stream_batching(N): queued
chunks of different streams share engine passes; its search may look up to
UPPER_BATCHED x the limit).

Every model lives in a worker process of its own (spawned, so each builds its
own engine model); this process only schedules the runs, searches and prints.

A probe runs N live streams, each its own ParaformerStreamASR on its own
thread, all sharing the worker's engine model. Stream j starts at j / N x
600 ms after a common start; its chunk k is due at its start + k x 600 ms (its
audio is ready then) and is sent when it is due or, when the previous chunk's
answer comes back late, as soon as that answer is back. Each stream sends
WARMUP chunks, then MEASURED chunks whose latency (answer time - due time) is
kept; the last chunk is final. A probe passes when the 99th percentile of
every measured latency is under 600 ms and no stream's last chunk came back
more than 600 ms after it was due. A probe whose percentile can no longer
pass (more chunks late than the 99th percentile allows) is stopped there.

Capacity is the largest N that passes, found by a bounded search over N
(bench/realtime.py). The limit is 600 ms / the time of one chunk when one
thread runs the streams one after another. The machine's speed moves while
the searches run (other work on it), so the limit is measured in the same
worker right before every probe (a short sequential run), and also before
and after the searches; the capacity is set against the limit measured next
to its probe. Every stream's results are checked against the same stream
run alone (sequentially), chunk by chunk."""
import argparse
import json
import math
import multiprocessing
import os
import resource
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("TQDM_DISABLE", "1")

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))

import realtime  # noqa: E402
from realtime import PERIOD  # noqa: E402

WARMUP = 3
MEASURED = 30
# Distinct audio per worker: stream j plays audio j % DISTINCT (each stream
# still has its own recognizer and its own streaming state).
DISTINCT = {"tiny": 16, "real-size": 4}
# Where a search starts, as a fraction of the limit, and how far it may look.
GUESS = {True: 0.9, False: 0.6}
UPPER = 1.5
GUESS_BATCHED, UPPER_BATCHED = 2.0, 4.0
# Sequential passes whose median gives the limit before and after the
# searches, and the streams of the short sequential run before each probe.
LIMIT_PASSES = {"tiny": 3, "real-size": 1}
LOCAL_STREAMS = {"tiny": 16, "real-size": 1}
# The processes' throughput rows: streams in all, chunks per stream.
BURST_STREAMS = 12
BURST_CHUNKS = 6


def mode_name(engine_threads, batching):
    return "batched" if batching > 1 else "on" if engine_threads else "off"


def emit(record):
    print(json.dumps(record), flush=True)


def machine_jiffies():
    """(busy, total, steal) jiffies of all CPUs from /proc/stat, or None.
    Busy leaves out idle, I/O wait and steal (time the hypervisor gave this
    machine's CPUs to someone else); guest time is already in user time."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:9]]
    except OSError:
        return None
    fields += [0] * (8 - len(fields))
    total = sum(fields)
    return total - fields[3] - fields[4] - fields[7], total, fields[7]


def busy_cores(before, after, which=0):
    """Cores the whole machine kept busy (which=2: lost to steal) between two
    machine_jiffies()."""
    if before is None or after is None or after[1] == before[1]:
        return None
    return (after[which] - before[which]) / (after[1] - before[1]) * (os.cpu_count() or 1)


# -- the worker: one engine model, its recognizers and its streams ------------

def strip(result):
    """A result without the engine's random keys."""
    return [{k: v for k, v in item.items() if k != "key"} for item in result]


class Server:
    """Lives in a worker process: the engine model, one recognizer per
    stream, the streams' audio and their sequential results."""

    def __init__(self, model, measured, late, abort, ncpu=0):
        import warnings

        warnings.simplefilter("ignore", DeprecationWarning)
        import make_tiny_models
        from engine import QuietLogger
        from engine_threads import make_streams
        import models.drevant as drevant
        import torch

        self.drevant = drevant
        self.torch = torch
        drevant.logger = QuietLogger()
        drevant.set_engine_threads(False)
        self.make_streams = make_streams
        self.late, self.abort = late, abort
        if model == "tiny":
            self._tmp = tempfile.TemporaryDirectory()
            self.path = make_tiny_models.write_model(self._tmp.name, "stream", 0)
        else:
            self.path = make_tiny_models.real_size_stream()
        if ncpu:
            # The engine model built as the recognizer builds one, with ncpu
            # torch threads per call, placed in the class cache first.
            import funasr

            drevant.ParaformerStreamASR._model_cache["%s_v2.0.4_cpu" % self.path] = \
                funasr.AutoModel(model=self.path, model_revision="v2.0.4", device="cpu",
                                 disable_update=True, log_level="info", ncpu=ncpu)
        self.distinct = DISTINCT[model]
        self.chunks = WARMUP + measured
        self.recognizers = []
        self.audio = {}  # chunks per stream -> list of distinct streams
        self.reference = {}  # chunks per stream -> their sequential results
        self.ncpu = None
        self.sequential(self.distinct)  # the reference, and the warm-up
        self.batching_ready()

    def batching_ready(self):
        """Has the model's batching verdict made (its self-check) before any
        probe, as a host's acquisition with batching on makes it."""
        self.drevant.set_engine_threads(True)
        self.drevant.set_stream_batching(2)
        self.drevant.ParaformerStreamASR._get_or_create_model("", "", "", self.path)
        self.drevant.set_stream_batching(0)
        self.drevant.set_engine_threads(False)

    def recognizers_for(self, n):
        while len(self.recognizers) < n:
            r = self.drevant.ParaformerStreamASR(model_path=self.path)
            if self.recognizers and r.model is not self.recognizers[0].model:
                raise RuntimeError("the recognizers do not share a model")
            self.recognizers.append(r)
        return self.recognizers[:n]

    def streams(self, chunks):
        if chunks not in self.audio:
            self.audio[chunks] = self.make_streams(self.distinct, chunks)
        return self.audio[chunks]

    def run_stream(self, asr, chunks):
        asr.reset()
        last = len(chunks) - 1
        return [strip(asr.generate(c, is_final=n == last)) for n, c in enumerate(chunks)]

    def sequential(self, count, chunks=None):
        """One thread runs `count` streams one after another (engine threads
        off). The first call per length is also the reference."""
        self.drevant.set_engine_threads(False)
        chunks = chunks or self.chunks
        audio = self.streams(chunks)
        recs = self.recognizers_for(count)
        cpu0, t0 = time.process_time(), time.perf_counter()
        got = [self.run_stream(recs[j], audio[j % self.distinct]) for j in range(count)]
        wall = time.perf_counter() - t0
        cpu = time.process_time() - cpu0
        ref = self.reference.setdefault(chunks, got[:self.distinct])
        if chunks == self.chunks and not any(
                item["text"] for res in ref for step in res for item in step):
            raise RuntimeError("the model recognised nothing: the comparison would show nothing")
        self.ncpu = self.torch.get_num_threads()
        differ = sum(1 for j, g in enumerate(got) if g != ref[j % self.distinct])
        return {"wall": wall, "cpu": cpu, "chunks": count * chunks, "differ": differ,
                "ncpu": self.ncpu}

    def burst(self, indices, chunks, t0):
        """One thread per stream, all started at t0 without a schedule (the
        throughput rows), engine threads on."""
        audio = self.streams(chunks)
        ref = self.reference.get(chunks)
        if ref is None:
            raise RuntimeError("burst before a sequential run of the same length")
        recs = self.recognizers_for(len(indices))
        results = [None] * len(indices)
        errors = []

        def work(i):
            try:
                time.sleep(max(0.0, t0 - time.monotonic()))
                results[i] = self.run_stream(recs[i], audio[indices[i] % self.distinct])
            except BaseException as e:  # reported to the coordinator
                errors.append(repr(e))

        self.drevant.set_engine_threads(True)
        cpu0 = time.process_time()
        threads = [threading.Thread(target=work, args=(i,), daemon=True)
                   for i in range(len(indices))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        end = time.monotonic()
        self.drevant.set_engine_threads(False)
        if errors:
            raise RuntimeError(errors[0])
        differ = sum(1 for i, g in enumerate(results) if g != ref[indices[i] % self.distinct])
        return {"end": end, "cpu": time.process_time() - cpu0, "differ": differ}

    def probe(self, indices, starts, t0, engine_threads, allowed, batching=0):
        """Live streams: stream i (global index indices[i]) starts at
        t0 + starts[i]. Stops early once the shared late count passes
        `allowed` (here or in another worker). `batching`: the stream
        batching setting meanwhile."""
        audio = self.streams(self.chunks)
        ref = self.reference[self.chunks]
        n = len(indices)
        recs = self.recognizers_for(n)
        stop = threading.Event()
        latencies = [[] for _ in range(n)]
        results = [[] for _ in range(n)]
        complete = [False] * n
        errors = []
        late, abort = self.late, self.abort

        def work(i):
            asr = recs[i]
            stream = audio[indices[i] % self.distinct]
            last = len(stream) - 1
            start = t0 + starts[i]
            try:
                asr.reset()
                for k, chunk in enumerate(stream):
                    due = start + k * PERIOD
                    wait = due - time.monotonic()
                    if (wait > 0 and stop.wait(wait)) or stop.is_set():
                        return
                    out = asr.generate(chunk, is_final=k == last)
                    answered = time.monotonic()
                    results[i].append(strip(out))
                    if k < WARMUP:
                        continue
                    latencies[i].append(answered - due)
                    if answered - due >= PERIOD:
                        with late.get_lock():
                            late.value += 1
                            if late.value > allowed:
                                abort.set()
                                stop.set()
                complete[i] = True
            except BaseException as e:  # reported to the coordinator
                errors.append(repr(e))
                abort.set()
                stop.set()

        def watch():
            while not stop.is_set():
                if abort.is_set():
                    stop.set()
                    return
                time.sleep(0.02)

        self.drevant.set_engine_threads(engine_threads)
        self.drevant.set_stream_batching(batching)
        cpu0 = time.process_time()
        threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(n)]
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        end = time.monotonic()
        stop.set()
        watcher.join()
        self.drevant.set_engine_threads(False)
        self.drevant.set_stream_batching(0)
        if errors:
            raise RuntimeError(errors[0])
        differ = sum(1 for i, got in enumerate(results)
                     if got != ref[indices[i] % self.distinct][:len(got)])
        return {"latencies": latencies, "complete": complete, "differ": differ,
                "cpu": time.process_time() - cpu0, "end": end}

    def rss(self):
        """Resident memory of this process now and at its peak, bytes."""
        now = None
        try:
            with open("/proc/self/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        now = int(line.split()[1]) * 1024
        except OSError:
            pass
        return now, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def serve(conn, model, measured, late, abort, ncpu):
    """The worker process's loop: builds a Server, then answers (method, args)
    messages until it gets None."""
    try:
        server = Server(model, measured, late, abort, ncpu)
        conn.send(("ok", None))
    except BaseException as e:
        conn.send(("error", repr(e)))
        return
    while True:
        msg = conn.recv()
        if msg is None:
            return
        name, args = msg
        try:
            conn.send(("ok", getattr(server, name)(*args)))
        except BaseException as e:
            conn.send(("error", "%s: %r" % (name, e)))


class Worker:
    """The coordinator's handle on one worker process."""

    def __init__(self, ctx, model, measured, late, abort, ncpu):
        self.model = model
        self.conn, child = ctx.Pipe()
        self.proc = ctx.Process(target=serve, args=(child, model, measured, late, abort, ncpu),
                                daemon=True)
        self.proc.start()

    def ready(self):
        self.answer()

    def send(self, name, *args):
        self.conn.send((name, args))

    def answer(self):
        status, value = self.conn.recv()
        if status != "ok":
            raise RuntimeError("capacity worker (%s): %s" % (self.model, value))
        return value

    def call(self, name, *args):
        self.send(name, *args)
        return self.answer()

    def close(self):
        try:
            self.conn.send(None)
        except OSError:
            pass
        self.proc.join(30)


# -- the coordinator ----------------------------------------------------------

class Coordinator:
    def __init__(self, quick, ncpu=0):
        self.ncpu = ncpu
        self.measured = 10 if quick else MEASURED
        self.ctx = multiprocessing.get_context("spawn")
        self.late = self.ctx.Value("i", 0)
        self.abort = self.ctx.Event()
        self.max_probes = 4 if quick else 6

    def worker(self, model):
        return Worker(self.ctx, model, self.measured, self.late, self.abort, self.ncpu)

    def limit(self, worker, when):
        j0 = machine_jiffies()
        passes = [worker.call("sequential", DISTINCT[worker.model])
                  for _ in range(LIMIT_PASSES[worker.model])]
        j1 = machine_jiffies()
        r = sorted(passes, key=lambda r: r["wall"])[len(passes) // 2]
        chunk = r["wall"] / r["chunks"]
        rec = {"kind": "limit", "model": worker.model, "when": when, "chunk": chunk,
               "limit": PERIOD / chunk, "cores_per_chunk": r["cpu"] / r["wall"],
               "ncpu": r["ncpu"], "machine_busy": busy_cores(j0, j1), "steal": busy_cores(j0, j1, 2),
               "passes": [PERIOD * p["chunks"] / p["wall"] for p in passes],
               "differ": sum(p["differ"] for p in passes)}
        emit(rec)
        return rec

    def local_limit(self, worker):
        """The limit as the machine stands now: a short sequential run on the
        worker (one process alone), just before a probe."""
        r = worker.call("sequential", LOCAL_STREAMS[worker.model])
        return PERIOD * r["chunks"] / r["wall"]

    def probe(self, workers, n, engine_threads, label, batching=0):
        """n live streams spread over the workers (stream j on worker j % P).
        The limit next to it is measured just before, on the first worker."""
        limit = self.local_limit(workers[0])
        total = n * self.measured
        allowed = realtime.late_allowed(total)
        with self.late.get_lock():
            self.late.value = 0
        self.abort.clear()
        p = len(workers)
        t0 = time.monotonic() + 0.5 + 0.004 * n
        j0 = machine_jiffies()
        for w, worker in enumerate(workers):
            mine = list(range(w, n, p))
            worker.send("probe", mine, [j / n * PERIOD for j in mine], t0, engine_threads,
                        allowed, batching)
        replies = [worker.answer() for worker in workers]
        j1 = machine_jiffies()
        busy, steal = busy_cores(j0, j1), busy_cores(j0, j1, 2)
        wall = max(r["end"] for r in replies) - t0
        per_stream = [lat for r in replies for lat in r["latencies"]]
        complete = [c for r in replies for c in r["complete"]]
        flat = [x for lat in per_stream for x in lat]
        stopped = not all(complete)
        rec = {"kind": "probe", "label": label, "model": workers[0].model,
               "processes": p, "mode": mode_name(engine_threads, batching), "n": n,
               "batching": batching, "limit": limit, "load": n / (p * limit),
               "chunks": len(flat), "stopped": stopped,
               "differ": sum(r["differ"] for r in replies), "wall": wall,
               "cpu_cores": sum(r["cpu"] for r in replies) / wall if wall > 0 else None,
               "machine_busy": busy, "steal": steal}
        if flat:
            rec.update(p50=realtime.percentile(flat, 50), p95=realtime.percentile(flat, 95),
                       p99=realtime.percentile(flat, 99))
            medians = [statistics.median(lat) for lat in per_stream if lat]
            rec.update(median_min=min(medians), median_max=max(medians))
        if stopped or not flat:
            rec.update(passed=False, behind=None)
        else:
            passed, behind = realtime.judge(flat, [lat[-1] for lat in per_stream])
            rec.update(passed=passed, behind=behind)
        if rec["differ"]:
            rec["passed"] = False
        emit(rec)
        return rec

    def search(self, workers, engine_threads, limit, label, guess=None, batching=0):
        """Capacity of the workers together, from a guess made of `limit`
        (streams one model carries at most) or given. The ratio is the
        capacity against the limit measured next to its probe."""
        probes = {}
        p = len(workers)

        def ok(n):
            probes[n] = self.probe(workers, n, engine_threads, label, batching)
            return probes[n]["passed"]

        if guess is None:
            guess = round((GUESS_BATCHED if batching else GUESS[engine_threads]) * p * limit)
        upper = max(2, math.ceil((UPPER_BATCHED if batching else UPPER) * p * limit))
        capacity, order = realtime.search_capacity(ok, guess, upper, self.max_probes)
        failed = [n for n, passed in order if not passed]
        at = probes.get(capacity)
        below = probes[min(failed)] if failed else None
        limits = [probes[n]["limit"] for n, _ in order]
        rec = {"kind": "capacity", "label": label, "model": workers[0].model,
               "processes": p, "mode": mode_name(engine_threads, batching), "batching": batching,
               "capacity": capacity, "below": below["n"] if below else None,
               "limit": p * at["limit"] if at else p * statistics.median(limits),
               "limit_below": p * below["limit"] if below else None,
               "limits": [min(limits), max(limits)],
               "p99": at["p99"] if at else None,
               "chunk": PERIOD / at["limit"] if at else None,
               "probes": [n for n, _ in order]}
        rec["ratio"] = capacity / rec["limit"]
        rec["p99_chunks"] = rec["p99"] / rec["chunk"] if at else None
        emit(rec)
        return rec

    def one_model(self, model, modes, batching):
        """Capacity in each mode on one shared model; the worker is returned
        for the processes' rows."""
        worker = self.worker(model)
        worker.ready()
        before = self.limit(worker, "before")
        caps = {}
        for mode in modes:
            on = mode != "off"
            caps[mode] = self.search([worker], on, before["limit"], model,
                                     batching=batching if mode == "batched" else 0)
        after = self.limit(worker, "after")
        for mode in modes:
            emit(dict(caps[mode], kind="summary", limit_before=before["limit"],
                      limit_after=after["limit"]))
        first = caps.get("on") or caps[modes[0]]
        return worker, first["capacity"], 2 * PERIOD / (before["chunk"] + after["chunk"])

    def processes(self, first, capacity1, limit1, count):
        """P = 1..count worker processes, each its own real-size model with
        engine threads on: throughput against one process running the same
        streams one after another, busy cores, peak memory, capacity."""
        workers = [first]
        for _ in range(count - 1):  # one at a time: loading peaks at several GB
            workers.append(self.worker(first.model))
            workers[-1].ready()
        for w in workers:
            w.call("sequential", DISTINCT[w.model], BURST_CHUNKS)  # the reference
        runs = 2
        seq, walls, cpus, busy, steal, differ, ncpu = [], {}, {}, {}, {}, {}, None
        for run in range(runs):
            order = ["seq"] + list(range(1, count + 1))
            k = run % len(order)
            for what in order[k:] + order[:k]:
                if what == "seq":
                    r = first.call("sequential", BURST_STREAMS, BURST_CHUNKS)
                    seq.append(r["wall"])
                    ncpu = r["ncpu"]
                    continue
                p = what
                t0 = time.monotonic() + 0.3
                j0 = machine_jiffies()
                for w in range(p):
                    workers[w].send("burst", list(range(w, BURST_STREAMS, p)), BURST_CHUNKS,
                                    t0)
                replies = [workers[w].answer() for w in range(p)]
                wall = max(r["end"] for r in replies) - t0
                walls.setdefault(p, []).append(wall)
                cpus.setdefault(p, []).append(sum(r["cpu"] for r in replies) / wall)
                j1 = machine_jiffies()
                busy.setdefault(p, []).append(busy_cores(j0, j1))
                steal.setdefault(p, []).append(busy_cores(j0, j1, 2))
                differ[p] = differ.get(p, 0) + sum(r["differ"] for r in replies)
        base = statistics.median(seq)
        rss = [w.call("rss") for w in workers]
        for p in range(1, count + 1):
            emit({"kind": "processes", "processes": p, "streams": BURST_STREAMS,
                  "chunks": BURST_CHUNKS, "runs": runs, "sequential": base,
                  "wall": statistics.median(walls[p]),
                  "ratio": base / statistics.median(walls[p]),
                  "our_cores": statistics.median(cpus[p]),
                  "machine_busy": statistics.median(b for b in busy[p] if b is not None)
                  if any(b is not None for b in busy[p]) else None,
                  "steal": statistics.median(b for b in steal[p] if b is not None)
                  if any(b is not None for b in steal[p]) else None,
                  "ncpu": ncpu, "rss": rss[:p], "differ": differ[p]})
        caps, limits = {}, {}
        for p in range(1, count + 1):
            c = self.search(workers[:p], True, limit1, "processes",
                            guess=max(1, round(0.95 * p * (caps.get(1) or capacity1))))
            caps[p], limits[p] = c["capacity"], c["limit"]
        emit({"kind": "processes_capacity", "capacity": caps, "limit": limits})
        return workers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--models", default="tiny,real-size")
    parser.add_argument("--processes", type=int, default=3,
                        help="up to this many real-size processes (0: none)")
    parser.add_argument("--batching", type=int, default=0,
                        help="the stream batching setting of the batched mode (0: no such mode)")
    parser.add_argument("--ncpu", type=int, default=0,
                        help="torch threads per engine call (default: the model's own)")
    parser.add_argument("--modes", default=None,
                        help="comma-separated, of on, off, batched (default: on,off, and "
                             "batched with --batching)")
    args = parser.parse_args()
    modes = (args.modes.split(",") if args.modes
             else ["on", "off"] + (["batched"] if args.batching > 1 else []))
    if "batched" in modes and args.batching < 2:
        parser.error("the batched mode needs --batching 2 or more")
    coord = Coordinator(args.quick, args.ncpu)
    emit({"kind": "machine", "cpus": os.cpu_count(),
          "usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
          "load": os.getloadavg(), "warmup": WARMUP, "measured": coord.measured,
          "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())})
    for model in args.models.split(","):
        worker, capacity, limit = coord.one_model(model, modes, args.batching)
        if model == "real-size" and args.processes > 1:
            for w in coord.processes(worker, capacity, limit, args.processes):
                w.close()
        else:
            worker.close()


if __name__ == "__main__":
    main()
