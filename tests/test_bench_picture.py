"""The serving pictures: drawn from the records the capacity run keeps, at the
width of the page they are read on."""
import json
import pathlib
import struct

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


def test_the_pictures_are_drawn_again_from_the_kept_records(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")  # installed by scripts/bench only
    monkeypatch.syspath_prepend(str(ROOT / "bench"))
    import picture

    records = [json.loads(line) for line in
               (ROOT / "docs" / "serving.jsonl").read_text().splitlines() if line]
    drawn = picture.write(records, str(tmp_path / "serving.png"))
    assert drawn == [str(tmp_path / "serving.png"), str(tmp_path / "serving-processes.png")]
    assert [png_size(pathlib.Path(p))[0] for p in drawn] == [PAGE_PX, PAGE_PX]
