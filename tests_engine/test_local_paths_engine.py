"""A mistyped local model path on the real engine: refused at once, with no
download attempt and nothing written under the model hub's cache."""
import os
import pathlib
import socket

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


@pytest.fixture
def network(monkeypatch):
    """Every name lookup and connection attempted, each refused."""
    attempts = []

    def refuse(what):
        def attempt(*args, **kwargs):
            attempts.append((what, args[:2]))
            raise OSError("no network in this test")
        return attempt

    monkeypatch.setattr(socket, "getaddrinfo", refuse("getaddrinfo"))
    monkeypatch.setattr(socket.socket, "connect", refuse("connect"))
    monkeypatch.setattr(socket.socket, "connect_ex", refuse("connect_ex"))
    return attempts


@pytest.mark.parametrize("flow", FLOWS.values(), ids=FLOWS.keys())
def test_mistyped_path_refused_without_the_network(model_dirs, hub_cache, network, tmp_path,
                                                   flow):
    typo = str(tmp_path / "paraformer-typo")
    with pytest.raises(FileNotFoundError) as info:
        flow(typo, model_dirs)
    assert network == []
    assert info.value.filename == typo
    assert files_under(hub_cache) == []
    assert not os.path.exists(typo)
