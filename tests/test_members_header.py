"""The members' declarations are generated from the type stub
(tools/gen_members.py): the committed headers are the ones the stub makes,
and the build's check refuses a header that is stale or was edited by
hand."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
GENERATOR = ROOT / "tools" / "gen_members.py"
STUB = ROOT / "src" / "drevant.pyi"
HEADERS = ("stream_asr.h", "offline_asr.h", "punctuation.h", "module.h")


def run(*args):
    return subprocess.run([sys.executable, str(GENERATOR), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def generated(tmp_path):
    stub = tmp_path / "drevant.pyi"
    stub.write_text(STUB.read_text())
    out = tmp_path / "out"
    proc = run(stub, out)
    assert proc.returncode == 0, proc.stderr
    return stub, out


def test_the_committed_headers_are_the_stubs(generated):
    _, out = generated
    assert sorted(p.name for p in out.iterdir()) == sorted(HEADERS)
    for name in HEADERS:
        assert (ROOT / "src" / name).read_text() == (out / name).read_text(), name


@pytest.mark.parametrize("change", [None, "header", "stub"])
def test_check_refuses_a_stale_or_edited_header(generated, change):
    stub, out = generated
    header = out / "offline_asr.h"
    if change == "header":
        header.write_text(header.read_text().replace('"v2.0.4"', '"v2.0.5"', 1))
    elif change == "stub":
        stub.write_text(stub.read_text().replace('"v2.0.4"', '"v2.0.5"', 1))
    proc = run("--check", stub, out)
    if change is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1 and "is not what" in proc.stderr


@pytest.mark.parametrize("edit, message", [
    (('model_type: str = ...,  #: c_default model_type=default_model_type',
      'model_type: str = ...,'), "give it a c_default"),
    (("#: exact enabled", "#: exact enable"), "markers name no parameter"),
    (("#: prefix punc,", "#: prefix punc, frozen,"), "unknown marker 'frozen'"),
    ((", header punctuation.h", ""), "names no header"),
    (("def generate(self, text: str,", "def generate(self, text: bytes,"), "no declared type"),
])
def test_what_the_stub_cannot_declare_is_refused(generated, edit, message):
    stub, out = generated
    old, new = edit
    assert old in stub.read_text()
    stub.write_text(stub.read_text().replace(old, new, 1))
    proc = run(stub, out)
    assert proc.returncode == 1 and message in proc.stderr
