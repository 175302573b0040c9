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


# Paths that name nothing, or that the file system cannot look up.
TYPOS = {
    "missing": lambda tmp: str(tmp / "paraformer-typo"),
    "symlink loop": lambda tmp: str(tmp / "loop" / "paraformer"),
    "name part too long": lambda tmp: str(tmp / ("n" * 256)),
    "home directory": lambda tmp: "~/paraformer-typo",
}


@pytest.mark.parametrize("typo", TYPOS.values(), ids=TYPOS.keys())
@pytest.mark.parametrize("flow", FLOWS.values(), ids=FLOWS.keys())
def test_mistyped_path_refused_without_the_network(model_dirs, hub_cache, network, tmp_path,
                                                   monkeypatch, flow, typo):
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.setenv("HOME", str(tmp_path))
    typo = typo(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        flow(typo, model_dirs)
    assert network == []
    assert info.value.filename == typo
    assert files_under(hub_cache) == []


HOME_FLOWS = {
    "stream": lambda d: drevant.ParaformerStreamASR(model_path=d["stream"]),
    "offline, vad, punctuation": lambda d: drevant.ParaformerOfflineASR(
        model_path=d["offline"], vad_model_path=d["vad"], punc_model_path=d["punc"]).load(),
    "punctuation": lambda d: drevant.PunctuationModel(model=d["punc"]).load(),
}


@pytest.mark.parametrize("flow", HOME_FLOWS.values(), ids=HOME_FLOWS.keys())
def test_home_directory_path_loads_the_model(model_dirs, hub_cache, tmp_path, monkeypatch, flow):
    """Models named from the home directory: the engine gets the expanded
    paths and loads them."""
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    for kind, path in model_dirs.items():
        (home / kind).symlink_to(path)
    flow({kind: "~/" + kind for kind in model_dirs})
    assert files_under(hub_cache) == []
