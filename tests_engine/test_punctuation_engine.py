"""PunctuationModel on the real punctuation engine, its failures included."""
import os
import shutil

import pytest
import yaml

from helpers import direct_punc, drevant

MARKS = set("。，！？,.!?;:")


def threshold(text):
    n = len(text)
    return 0.1 if n < 10 else 0.2 if n < 20 else 0.3 if n < 30 else 0.5


@pytest.mark.parametrize("text", [
    "你好世界今天我们的",                              # 9 characters
    "你好世界今天我们的是在有不了人",                  # 15
    "我们的是在有不了人这中大为上个国和会到说时要",    # 22
    "今天我们的是在有不了人这中大为上个国和会到说时要就出也你好世界",  # 31
    "hello 世界 ok",
])
def test_punctuation_matches_the_engine(model_dirs, text):
    punc = drevant.PunctuationModel(model=model_dirs["punc"])
    want = direct_punc(model_dirs["punc"]).generate(input=text, punc_threshold=threshold(text))
    want_text = want[0]["text"]
    if want_text == text and not MARKS & set(text):
        want_text = text + "。"
    assert punc.generate(text) == want_text


@pytest.fixture
def failing_dir(model_dirs, tmp_path):
    """A punctuation model that loads but whose recognition fails inside the
    engine (it asks for mini-sentences of one word)."""
    path = tmp_path / "punc-failing"
    shutil.copytree(model_dirs["punc"], path)
    conf = yaml.safe_load((path / "config.yaml").read_text(encoding="utf-8"))
    conf["split_size"] = 1
    (path / "config.yaml").write_text(yaml.safe_dump(conf, allow_unicode=True), encoding="utf-8")
    return str(path)


def test_engine_failure_returns_the_input(failing_dir, log):
    with pytest.raises(AssertionError):
        direct_punc(failing_dir).generate(input="你好世界", punc_threshold=0.1)
    punc = drevant.PunctuationModel(model=failing_dir)
    assert punc.generate("你好世界") == "你好世界"
    errors = [m for lv, m in log.records if lv == "error"]
    assert errors and errors[0].startswith("Error adding punctuation: ")


def test_a_model_that_cannot_load_raises_the_engines_error(model_dirs, tmp_path):
    path = tmp_path / "punc-no-weights"
    shutil.copytree(model_dirs["punc"], path)
    os.remove(path / "model.pt")
    punc = drevant.PunctuationModel(model=str(path))
    with pytest.raises(AssertionError, match="init_param"):
        punc.generate("你好世界")
    assert punc.model is None and drevant.PunctuationModel._model_cache == {}
