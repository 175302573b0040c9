"""`bash scripts/demo engine` runs its three flows end to end on the real engine."""
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parent.parent / "examples" / "engine_demo.py"


def test_engine_demo_runs(tmp_path):
    proc = subprocess.run([sys.executable, str(DEMO), str(tmp_path)], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    for heading in ("Streaming:", "Offline, speaker mode:", "Punctuation"):
        assert heading in proc.stdout
    assert "[] (dropped)" in proc.stdout and "speaker segments" in proc.stdout
