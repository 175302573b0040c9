"""The real-engine rows, each from a script of its own run in a process of its
own with the real funasr on the path: the module's overhead on the engine's
own calls, streams sharing one engine model, and the batched pass."""
import json
import os
import subprocess
import sys

from table import row


HERE = os.path.dirname(os.path.abspath(__file__))


def bench_engine(quick):
    """The real-engine cases (bench/engine.py), in a process of their own: the
    real funasr on the path instead of the stand-in. Target: the module adds
    at most 1 %, so direct time / our time >= 1/1.01."""
    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    proc = subprocess.run(
        [sys.executable, os.path.join(HERE, "engine.py")]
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
    host = os.environ.get("DREVANT_HOST")
    if os.environ.get("ENGINE_TIER", "1") == "0" or not host:
        return
    env = dict(os.environ, PYTHONPATH=host, TQDM_DISABLE="1")
    script = os.path.join(HERE, "engine_threads.py")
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
    if os.environ.get("ENGINE_TIER", "1") == "0":
        return
    script = os.path.join(HERE, "stream_batch.py")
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
        row(r["case"] + ("" if same else " (TEXTS DIFFER: %d streams)" % r["differ"]),
            r["size"], r["ours"], r["base"], need, r["runs"], same)
