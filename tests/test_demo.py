"""The demonstration runs end to end through the host tree and the engine stand-in."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_runs():
    proc = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "a.model is b.model: True" in proc.stdout
    assert "paraformer-zh-streaming_v2.0.4_cuda" in proc.stdout
