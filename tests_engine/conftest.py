"""The real-engine tier: the module installed in the staged host tree, with
the real funasr importable (never the stand-in), on tiny seeded models that
tools/make_tiny_models.py writes once per run into a temporary directory."""
import pytest

from helpers import LogRecorder, clear_class_caches, drevant, make_tiny_models


@pytest.fixture(scope="session")
def model_dirs(tmp_path_factory):
    """{kind: directory} of the tiny models, written once per run."""
    return make_tiny_models.make_all(str(tmp_path_factory.mktemp("models")))


@pytest.fixture(autouse=True)
def fresh_caches(monkeypatch):
    """Every test starts with empty class caches and a recording logger."""
    clear_class_caches(drevant)
    log = LogRecorder()
    monkeypatch.setattr(drevant, "logger", log)
    yield log
    clear_class_caches(drevant)


@pytest.fixture
def log(fresh_caches):
    """The recorder that stands in for the host's logger in this test."""
    return fresh_caches


def pytest_configure(config):
    # Speaker mode raises NumPy deprecation warnings inside funasr; not ours.
    config.addinivalue_line("filterwarnings", "ignore::DeprecationWarning:funasr.*")
