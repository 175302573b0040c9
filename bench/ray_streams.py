"""What Ray adds to live streams: examples/ray/live_streams.py against the
same work in this process and in plain processes, side by side in one run.

    PYTHONPATH=build/3.12/host python bench/ray_streams.py [--model tiny|real-size]
        [--quick] [--json FILE]

Needs the engine and Ray (requirements-ray.txt) in the interpreter's
environment and the staged host tree on PYTHONPATH (bash scripts/test stages
both). It starts a local Ray instance of its own on a loopback address and
stops it at the end.

Rows:

- per chunk: one stream at a time, each 600 ms chunk sent after the
  previous answer, through one Ray worker against a recognizer in this
  process, chunk by chunk in turn (in-process, then Ray); p50 and p99 of
  each and of what Ray adds (the Ray chunk's time less the in-process
  chunk's time next to it).
- throughput: 12 streams, one thread each sending its chunks as fast as the
  answers come back, shared out over P = 1, 2, 3 workers: Ray workers
  (through the router) against plain processes (each its own engine model,
  engine threads on, a thread per stream), in turn round by round; chunks
  per second and the ratio Ray / processes (median of the rounds).

Every stream's results are checked against the same stream in this process.
The machine's other work moves these figures: each row reads its ratio from
runs taken next to each other, and prints the cores the whole machine kept
busy."""
import argparse
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time

os.environ.setdefault("TQDM_DISABLE", "1")

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
EXAMPLE = os.path.join(ROOT, "examples", "ray")
sys.path.insert(0, BENCH)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, EXAMPLE)

HEAD_IP = "127.0.0.2"  # a loopback address (Ray turns 127.0.0.1 into the outward one)
STREAMS = 12


def quiet_module():
    """models.drevant with the host's logger silenced (it logs each model load)."""
    import models.drevant as drevant
    from engine import QuietLogger

    drevant.logger = QuietLogger()
    return drevant


def strip(result):
    return [{k: v for k, v in item.items() if k != "key"} for item in result]


def in_process(model_dir, chunks):
    asr = quiet_module().ParaformerStreamASR(model_path=model_dir)
    last = len(chunks) - 1
    return [strip(asr.generate(c, is_final=n == last)) for n, c in enumerate(chunks)]


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(q / 100.0 * (len(xs) - 1))))]


# -- per chunk ----------------------------------------------------------------

def per_chunk(router, model_dir, streams):
    """Chunk times (s) in this process and through Ray, chunk by chunk in turn."""
    drevant = quiet_module()
    local, remote, differ = [], [], 0
    asr = drevant.ParaformerStreamASR(model_path=model_dir)
    for chunks in streams:
        asr.reset()
        sid = router.open()
        last = len(chunks) - 1
        for n, c in enumerate(chunks):
            t0 = time.perf_counter()
            a = asr.generate(c, is_final=n == last)
            t1 = time.perf_counter()
            b = router.feed(sid, n, c, is_final=n == last)
            t2 = time.perf_counter()
            local.append(t1 - t0)
            remote.append(t2 - t1)
            differ += strip(a) != strip(b)
    return local, remote, differ


# -- throughput ------------------------------------------------------------------

def drive(feed_stream, streams):
    """Every stream on its own thread, all released together; wall seconds."""
    go = threading.Barrier(len(streams) + 1)
    out = [None] * len(streams)

    def run(i):
        go.wait()
        out[i] = feed_stream(i, streams[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(streams))]
    for t in threads:
        t.start()
    go.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, out


def ray_round(router, streams):
    def feed_stream(i, chunks):
        sid = router.open()
        last = len(chunks) - 1
        return [strip(router.feed(sid, n, c, is_final=n == last)) for n, c in enumerate(chunks)]

    return drive(feed_stream, streams)


def process_main(model_dir, conn):
    """A plain process: one engine model, engine threads on, a thread per
    stream. Gets lists of streams, answers (seconds, results). (The main
    module imports nothing of the engine at its top, so that a spawned
    process prints nothing before this.)"""
    sys.stdout = open(os.devnull, "w")  # the engine's import notices
    drevant = quiet_module()
    drevant.set_engine_threads(True)
    drevant.ParaformerStreamASR(model_path=model_dir)
    conn.send("ready")
    while True:
        streams = conn.recv()
        if streams is None:
            return
        conn.recv()  # the start signal, sent to every process together

        def feed_stream(i, chunks):
            asr = drevant.ParaformerStreamASR(model_path=model_dir)
            last = len(chunks) - 1
            return [strip(asr.generate(c, is_final=n == last)) for n, c in enumerate(chunks)]

        conn.send(drive(feed_stream, streams))


def processes_round(conns, streams):
    p = len(conns)
    shares = [streams[k::p] for k in range(p)]
    for c, share in zip(conns, shares):
        c.send(share)
    t0 = time.perf_counter()
    for c in conns:
        c.send("go")
    answers = [c.recv() for c in conns]
    wall = time.perf_counter() - t0
    results = [None] * len(streams)
    for k, (_, res) in enumerate(answers):
        results[k::p] = res
    return wall, results


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--model", choices=("tiny", "real-size"), default="tiny")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--max-p", type=int, default=3,
                    help="largest P (the real-size model holds 2P + 1 models of about 4 GB at once)")
    ap.add_argument("--json", help="write the figures here too")
    args = ap.parse_args(argv)

    import make_tiny_models
    import ray

    import live_streams as ls
    from capacity import busy_cores, machine_jiffies
    from engine_threads import make_streams

    if args.model == "tiny":
        model_dir = make_tiny_models.write_model(tempfile.mkdtemp(prefix="bench-ray-"), "stream", 0)
    else:
        model_dir = make_tiny_models.real_size_stream()
    ncpu = ls.model_ncpu(model_dir)
    chunks = 6 if args.model == "real-size" else 20
    rounds = 2 if args.quick else 3
    streams = make_streams(STREAMS, chunks)
    want = [in_process(model_dir, s) for s in streams]

    os.environ["PYTHONPATH"] = os.pathsep.join([EXAMPLE, os.environ.get("PYTHONPATH", "")])
    ray.init(num_cpus=args.max_p * ncpu + 1, _node_ip_address=HEAD_IP, include_dashboard=False,
             log_to_driver=False, _temp_dir=tempfile.mkdtemp(prefix="rb", dir="/tmp"))
    settings = ls.WorkerSettings(model_dir, max_restarts=0)
    out = {"model": args.model, "ncpu": ncpu, "chunks per stream": chunks, "streams": STREAMS}
    print("model %s (ncpu %d), %d streams of %d chunks of 600 ms; Ray %s; %d CPUs"
          % (args.model, ncpu, STREAMS, chunks, ray.__version__, os.cpu_count()), flush=True)
    try:
        # -- per chunk, one worker
        handles, infos = ls.start_workers(settings, 1)
        router = ls.Router(handles, infos, settings)
        n_streams = 3 if args.quick else 6
        j0 = machine_jiffies()
        local, remote, differ = per_chunk(router, model_dir, streams[:n_streams])
        busy = busy_cores(j0, machine_jiffies())
        added = [r - l for l, r in zip(local, remote)]
        row = {k: {"p50_ms": pct(v, 50) * 1e3, "p99_ms": pct(v, 99) * 1e3}
               for k, v in (("in process", local), ("Ray", remote), ("Ray adds", added))}
        out["per chunk"] = dict(row, chunks=len(local), differ=differ, machine_busy=busy)
        print("per chunk (%d chunks): in process p50 %.2f ms p99 %.2f ms; through Ray p50 %.2f ms "
              "p99 %.2f ms; Ray adds p50 %.2f ms p99 %.2f ms; results differ: %d; machine busy "
              "%.1f cores" % (len(local), row["in process"]["p50_ms"], row["in process"]["p99_ms"],
                              row["Ray"]["p50_ms"], row["Ray"]["p99_ms"], row["Ray adds"]["p50_ms"],
                              row["Ray adds"]["p99_ms"], differ, busy or 0.0), flush=True)
        router.shutdown()

        # -- throughput, P = 1, 2, 3
        ctx = multiprocessing.get_context("spawn")
        out["throughput"] = []
        for p in range(1, args.max_p + 1):
            handles, infos = ls.start_workers(settings, p)
            router = ls.Router(handles, infos, settings)
            pipes, procs = [], []
            for _ in range(p):
                mine, theirs = ctx.Pipe()
                proc = ctx.Process(target=process_main, args=(model_dir, theirs), daemon=True)
                proc.start()
                pipes.append(mine)
                procs.append(proc)
            for c in pipes:
                assert c.recv() == "ready"
            walls = {"processes": [], "Ray": []}
            differ = 0
            j0 = machine_jiffies()
            for _ in range(rounds):
                for kind in ("processes", "Ray"):
                    wall, got = (processes_round(pipes, streams) if kind == "processes"
                                 else ray_round(router, streams))
                    walls[kind].append(wall)
                    differ += sum(g != w for g, w in zip(got, want))
            busy = busy_cores(j0, machine_jiffies())
            for c in pipes:
                c.send(None)
            for proc in procs:
                proc.join(30)
            router.shutdown()
            total = STREAMS * chunks
            ratios = [r / q for q, r in zip(walls["processes"], walls["Ray"])]
            row = {"P": p, "processes_chunks_per_s": total / statistics.median(walls["processes"]),
                   "ray_chunks_per_s": total / statistics.median(walls["Ray"]),
                   "ray_against_processes": 1 / statistics.median(ratios),
                   "rounds": rounds, "streams_differ": differ, "machine_busy": busy}
            out["throughput"].append(row)
            print("P = %d: processes %.0f chunks/s, Ray %.0f chunks/s, Ray / processes %.2f "
                  "(median of %d rounds); streams differ: %d; machine busy %.1f cores"
                  % (p, row["processes_chunks_per_s"], row["ray_chunks_per_s"],
                     row["ray_against_processes"], rounds, differ, busy or 0.0), flush=True)
    finally:
        ray.shutdown()
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
