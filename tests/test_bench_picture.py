"""The serving pictures: drawn from the records the capacity run keeps, at the
width of the page they are read on."""
import json
import os
import pathlib
import struct
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE_PX = 880


def png_size(path):
    head = path.read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


@pytest.mark.parametrize("name", ["serving.png", "serving-processes.png"])
def test_the_published_pictures_are_page_wide(name):
    assert png_size(ROOT / "docs" / name)[0] == PAGE_PX


def test_the_pictures_are_drawn_again_from_the_kept_records(tmp_path):
    pytest.importorskip("matplotlib")  # installed by scripts/bench only
    # Drawn in a process of its own, outside any preloaded sanitizer runtime
    # (matplotlib's extensions are not built for it).
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                        "PYTHONMALLOC")}
    script = (
        "import json, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import picture\n"
        "records = [json.loads(l) for l in open(sys.argv[2]).read().splitlines() if l]\n"
        "print(json.dumps(picture.write(records, sys.argv[3])))\n")
    proc = subprocess.run(
        [sys.executable, "-c", script, str(ROOT / "bench"), str(ROOT / "docs" / "serving.jsonl"),
         str(tmp_path / "serving.png")], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    drawn = json.loads(proc.stdout.splitlines()[-1])
    assert drawn == [str(tmp_path / "serving.png"), str(tmp_path / "serving-processes.png")]
    assert [png_size(pathlib.Path(p))[0] for p in drawn] == [PAGE_PX, PAGE_PX]
