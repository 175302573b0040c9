"""The cost of a member call's stack check: the cheapest members (whose
bodies do next to nothing besides the check) timed in two builds of the
module side by side, one interpreter each, run after run in turn.

    python bench/stack_check.py BASE_HOST OURS_HOST [--runs N]

BASE_HOST and OURS_HOST are staged host trees (build/<version>/host) of the
two builds; the engine stand-in must be on PYTHONPATH. Prints, per member,
the median time per call of each and their ratio (ours / base)."""
import argparse
import json
import os
import statistics
import subprocess
import sys

PROBE = r"""
import json, sys, time
import models.drevant as d
d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
stream = d.ParaformerStreamASR()
punc = d.PunctuationModel()
punc.load()
cases = {
    "ParaformerStreamASR.is_loaded": lambda: stream.is_loaded,
    "ParaformerStreamASR.reset": stream.reset,
    "PunctuationModel.generate('')": lambda: punc.generate(""),
}
out = {}
n = 200_000
for name, fn in cases.items():
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t) / n)
    out[name] = best
print(json.dumps(out))
"""


def probe(host):
    env = dict(os.environ)
    env["PYTHONPATH"] = host + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                          text=True, check=True)
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("ours")
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    times = {"base": [], "ours": []}
    for _ in range(args.runs):
        times["base"].append(probe(args.base))
        times["ours"].append(probe(args.ours))
    print("%d runs of each, alternating; median time per call" % args.runs)
    for name in times["base"][0]:
        base = statistics.median(r[name] for r in times["base"])
        ours = statistics.median(r[name] for r in times["ours"])
        print("  %-34s base %7.1f ns  ours %7.1f ns  ours/base %.3f"
              % (name, base * 1e9, ours * 1e9, ours / base))


if __name__ == "__main__":
    main()
