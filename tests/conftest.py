"""Shared fixtures: the module as the host imports it, the scriptable engine,
a recorder in place of the host's logger, and a runner for cases that need a
fresh interpreter (first import, import failures, process-wide caches).

The tests run against the staged host tree (`scripts/test` puts it and the
engine stand-in on PYTHONPATH)."""
import os
import subprocess
import sys
import textwrap

import pytest

import funasr
import models.drevant as drevant_module

from host_doubles import CLASSES, LogRecorder


@pytest.fixture(scope="session")
def drevant():
    return drevant_module


@pytest.fixture
def engine():
    """The engine stand-in's script, reset for the test."""
    funasr.engine.reset()
    yield funasr.engine
    funasr.engine.reset()


@pytest.fixture(autouse=True)
def fresh_caches():
    """Every test starts as in a fresh process: empty class caches, no script."""
    saved = {}
    for name in CLASSES:
        cls = getattr(drevant_module, name)
        saved[name] = dict(cls._model_cache)
        cls._model_cache.clear()
    funasr.engine.reset()
    yield
    for name in CLASSES:
        cls = getattr(drevant_module, name)
        cls._model_cache.clear()
        cls._model_cache.update(saved[name])
    funasr.engine.reset()


@pytest.fixture(params=[False, True], ids=["threads-off", "threads-on"])
def engine_threads(request, drevant):
    """The test runs with the engine-thread switch off, then on."""
    drevant.set_engine_threads(request.param)
    yield request.param
    drevant.set_engine_threads(False)


@pytest.fixture
def log(monkeypatch):
    rec = LogRecorder()
    monkeypatch.setattr(drevant_module, "logger", rec)
    return rec


def run_fresh(code, *, check=True, env=None):
    """Runs code in a new interpreter with the test environment; returns the
    completed process (stdout and stderr as text)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, timeout=120,
    )
    if check and proc.returncode != 0:
        raise AssertionError(
            "fresh interpreter failed (%d)\n--- stdout\n%s\n--- stderr\n%s"
            % (proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def fresh():
    return run_fresh
