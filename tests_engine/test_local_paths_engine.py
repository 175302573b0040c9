"""A mistyped local model path on the real engine: refused at once, with no
download attempt and nothing written under the model hub's cache."""
import os
import pathlib
import time

import pytest
from modelscope.hub.utils.utils import get_cache_dir

from helpers import drevant


def files_under(root):
    return sorted(str(p) for p in pathlib.Path(root).rglob("*")) if os.path.isdir(root) else []


@pytest.fixture
def hub_cache(tmp_path, monkeypatch):
    """The hub's cache directory (read at each download), empty for the test."""
    monkeypatch.setenv("MODELSCOPE_CACHE", str(tmp_path / "modelscope"))
    assert get_cache_dir() == str(tmp_path / "modelscope")
    return tmp_path / "modelscope"


FLOWS = {
    "stream": lambda typo, dirs: drevant.ParaformerStreamASR(model_path=typo),
    "offline": lambda typo, dirs: drevant.ParaformerOfflineASR(model_path=typo).load(),
    "offline vad": lambda typo, dirs: drevant.ParaformerOfflineASR(
        model_path=dirs["offline"], vad_model_path=typo).load(),
    "punctuation": lambda typo, dirs: drevant.PunctuationModel(model=typo).load(),
}


@pytest.mark.parametrize("flow", FLOWS.values(), ids=FLOWS.keys())
def test_mistyped_path_refused_without_the_network(model_dirs, hub_cache, tmp_path, flow):
    typo = str(tmp_path / "paraformer-typo")
    t0 = time.monotonic()
    with pytest.raises(FileNotFoundError) as info:
        flow(typo, model_dirs)
    assert time.monotonic() - t0 < 0.5
    assert info.value.filename == typo
    assert files_under(hub_cache) == []
    assert not os.path.exists(typo)
