"""The installed type stub matches the built module (mypy's stubtest)."""
import os
import pathlib
import subprocess
import sys


def test_stub_matches_module(tmp_path):
    host = pathlib.Path(os.environ["DREVANT_HOST"])
    assert (host / "models" / "drevant.pyi").is_file()
    env = dict(os.environ, MYPYPATH=str(host))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "models.drevant"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
