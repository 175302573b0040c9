"""Demonstration: the module driven through the reference host tree and the
scriptable engine stand-in.

Run it with `bash scripts/demo`, which builds the module, installs it into a
staged copy of the host tree and puts the engine stand-in on the path."""
import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import funasr  # the engine stand-in
import models.drevant as drevant


def heading(text):
    print()
    print(text)
    print("-" * len(text))


def setup_section():
    heading("Streaming recognizers share one engine model per configuration")
    S = drevant.ParaformerStreamASR
    a = S()
    b = S(hotwords="你好 世界")
    c = S(device="cuda")
    print("a.model is b.model:", a.model is b.model)
    print("a.model is c.model:", a.model is c.model)
    print("engine constructions:", len(funasr.engine.constructions))
    for key, model in S._model_cache.items():
        print("  cache key %-40s -> %r" % (key, model))
    print("hot words of b:", b.hotwords)
    print("is_loaded:", a.is_loaded)


def run_section(name, *args):
    """Runs examples/<name>.py's main() when that flow exists."""
    try:
        module = importlib.import_module(name)
    except ModuleNotFoundError as e:
        if e.name != name:
            raise
        return None
    return module.main(*args)


def main():
    print("module:", drevant.__name__, "-", drevant.__doc__)
    setup_section()
    run_section("stream_flow")
    text = run_section("offline_flow")
    run_section("punctuation_flow", text)


if __name__ == "__main__":
    main()
