"""The batched pass's source (src/engine/stream_batch.py) where the engine is the
stand-in: it imports and answers plan() without torch, NumPy or any engine
module being imported."""
import pathlib

SOURCE = pathlib.Path(__file__).resolve().parent.parent / "src" / "engine" / "stream_batch.py"


def test_plan_on_the_stand_in_imports_nothing_heavy(fresh):
    proc = fresh("""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("stream_batch", %r)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        import funasr
        print(module.plan(funasr.AutoModel(model="m", device="cpu")))
        print(module.plan(object()))
        print(sorted(m for m in ("torch", "numpy") if m in sys.modules))
    """ % str(SOURCE))
    assert proc.stdout.splitlines() == [
        "the engine reports no version (the checked ones are 1.4.16)",
        "it is not an engine model (a object)",
        "[]",
    ]
