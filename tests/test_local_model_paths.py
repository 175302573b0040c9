"""Model references that can only be local paths: one that names nothing is
refused with FileNotFoundError before the engine is constructed, where the
engine's own construction error would come from; hub names and paths that
exist go to the engine as before."""
import errno
import os
import pwd

import numpy as np
import pytest

MISSING = "/models/paraformer-typo"


def stream(drevant, **kw):
    return drevant.ParaformerStreamASR(**kw)


def offline_load(drevant, **kw):
    drevant.ParaformerOfflineASR(**kw).load()


def offline_generate(drevant, **kw):
    drevant.ParaformerOfflineASR(**kw).generate(np.zeros(1600, np.int16))


def punc_load(drevant, **kw):
    drevant.PunctuationModel(**kw).load()


def punc_generate(drevant, **kw):
    drevant.PunctuationModel(**kw).generate("你好")


SPK = {"spk_model": "cam++", "enable_spk": True}

# (acquisition, class name, keyword, setting named in the error, other keywords)
CASES = {
    "stream model_path": (stream, "ParaformerStreamASR", "model_path", "model_path", {}),
    "stream model": (stream, "ParaformerStreamASR", "model", "model", {}),
    "offline model_path": (offline_load, "ParaformerOfflineASR", "model_path", "model_path", {}),
    "offline model": (offline_load, "ParaformerOfflineASR", "model", "model", {}),
    "offline vad_model_path": (offline_load, "ParaformerOfflineASR", "vad_model_path",
                               "vad_model_path", {"vad_model": "fsmn-vad"}),
    "offline vad_model": (offline_load, "ParaformerOfflineASR", "vad_model", "vad_model", {}),
    "offline punc_model_path": (offline_load, "ParaformerOfflineASR", "punc_model_path",
                                "punc_model_path", {}),
    "offline punc_model": (offline_load, "ParaformerOfflineASR", "punc_model", "punc_model", {}),
    "offline spk_model_path": (offline_load, "ParaformerOfflineASR", "spk_model_path",
                               "spk_model_path", SPK),
    "offline first call": (offline_generate, "ParaformerOfflineASR", "spk_model_path",
                           "spk_model_path", SPK),
    "punctuation model": (punc_load, "PunctuationModel", "model", "model", {}),
    "punctuation first call": (punc_generate, "PunctuationModel", "model", "model", {}),
}


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A home directory of the running user's (HOME) with models/m in it, and
    beside it a loop of symbolic links."""
    home = tmp_path / "home"
    (home / "models" / "m").mkdir(parents=True)
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.mark.parametrize("path", [
    MISSING, "./paraformer-typo", "../paraformer-typo", "/models/a\0b", "/models/\udcff",
    "~/models/missing", "~no-such-user-of-this-host/models/m", "{tmp}/loop", "{tmp}/loop/m",
    "/tmp/" + "n" * 256, "/" + "d/" * 2100,
], ids=["absolute", "./", "../", "NUL", "surrogate", "home", "unknown user", "symlink loop",
        "through a loop", "name part too long", "path too long"])
@pytest.mark.parametrize("acquire, cls_name, keyword, setting, other",
                         CASES.values(), ids=CASES.keys())
def test_missing_local_path_refused_before_the_engine(drevant, engine, log, home, acquire,
                                                      cls_name, keyword, setting, other, path):
    path = path.format(tmp=home.parent)
    cls = getattr(drevant, cls_name)
    with pytest.raises(FileNotFoundError) as info:
        acquire(drevant, **other, **{keyword: path})
    err = info.value
    assert err.errno == errno.ENOENT and err.filename == path
    assert str(err).startswith("[Errno 2] %s names no local model" % setting)
    assert engine.constructions == []
    assert cls._model_cache == {}
    lock = getattr(cls, "_cache_lock" if cls_name == "PunctuationModel" else "_model_cache_lock")
    assert not lock.locked()
    assert not any(m.startswith(("Creating new", "FunASR", "Punctuation model loaded"))
                   for m in log.messages("info"))


@pytest.mark.parametrize("acquire, cls_name, keyword, setting, other",
                         CASES.values(), ids=CASES.keys())
def test_path_that_appears_later_is_constructed(drevant, engine, log, tmp_path, acquire,
                                                cls_name, keyword, setting, other):
    path = str(tmp_path / "model")
    with pytest.raises(FileNotFoundError):
        acquire(drevant, **other, **{keyword: path})
    (tmp_path / "model").mkdir()
    acquire(drevant, **other, **{keyword: path})
    (built,) = engine.constructions
    assert path in dict(built).values()
    # Only a construction looks: the cached model outlives its directory.
    (tmp_path / "model").rmdir()
    acquire(drevant, **other, **{keyword: path})
    assert len(engine.constructions) == 1


@pytest.mark.parametrize("reference, refused", [
    ("paraformer-zh-streaming", False), ("iic/speech_paraformer-typo", False),
    ("models/paraformer-typo", False), (".paraformer", False), ("..", False),
    ("{tmp}/file", False), ("{tmp}/dir", False),
    ("{tmp}/link", False), ("{tmp}/dangling", True), ("{tmp}/dir/missing", True),
    ("{tmp}/file/missing", True),
])
def test_only_local_paths_that_name_nothing_are_refused(drevant, engine, tmp_path, reference,
                                                        refused):
    (tmp_path / "file").write_text("")
    (tmp_path / "dir").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "dir")
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    reference = reference.format(tmp=tmp_path)
    if refused:
        with pytest.raises(FileNotFoundError):
            drevant.ParaformerStreamASR(model_path=reference)
        assert engine.constructions == []
    else:
        asr = drevant.ParaformerStreamASR(model_path=reference)
        (built,) = engine.constructions
        assert dict(built)["model"] == reference and asr.model is not None


DENIED_CASE = """
    import os
    import models.drevant as d
    from funasr import engine
    d.logger = type("Q", (), {"info": lambda s, m: None, "error": lambda s, m: None})()
    path = %r
    if os.geteuid() == 0:
        os.seteuid(65534)  # root may look everywhere
    try:
        os.stat(path)
    except PermissionError:
        print("denied")
    asr = d.ParaformerStreamASR(model_path=path)
    print(dict(engine.constructions[0])["model"] == path, asr.model is not None)
"""


def test_a_path_it_may_not_look_up_goes_to_the_engine(tmp_path, fresh):
    """A path the file system refuses to look up (no search permission on a
    folder on the way) may well name a model: it counts as found."""
    locked = tmp_path / "locked"
    (locked / "model").mkdir(parents=True)
    locked.chmod(0)
    try:
        proc = fresh(DENIED_CASE % str(locked / "model"))
    finally:
        locked.chmod(0o755)
    assert proc.stdout.split() == ["denied", "True", "True"]


@pytest.mark.parametrize("acquire, cls_name, keyword, setting, other",
                         CASES.values(), ids=CASES.keys())
def test_home_directory_reference_is_expanded_for_the_engine(drevant, engine, log, home,
                                                             acquire, cls_name, keyword,
                                                             setting, other):
    cls = getattr(drevant, cls_name)
    acquire(drevant, **other, **{keyword: "~/models/m"})
    (built,) = engine.constructions
    assert str(home / "models" / "m") in dict(built).values()
    assert "~/models/m" not in dict(built).values()
    # The configuration's own text stays in the key and the log lines.
    (key,) = cls._model_cache
    assert "~/models/m" in key and str(home) not in key
    info = log.messages("info")
    assert any("~/models/m" in m for m in info) and not any(str(home) in m for m in info)


@pytest.mark.parametrize("reference, expanded", [
    ("~", "{home}"), ("~/models/m", "{home}/models/m"), ("~/models//m/", "{home}/models//m/"),
    ("~{user}", "{user_home}"),
])
def test_home_directory_forms(drevant, engine, home, reference, expanded):
    user = pwd.getpwuid(os.getuid())
    if not os.path.isdir(user.pw_dir):
        pytest.skip("the user's home directory does not exist")
    fill = {"home": home, "user": user.pw_name, "user_home": user.pw_dir}
    asr = drevant.ParaformerStreamASR(model_path=reference.format(**fill))
    (built,) = engine.constructions
    assert dict(built)["model"] == expanded.format(**fill)
    assert asr.model_path == reference.format(**fill)
