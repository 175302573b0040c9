"""The members' declarations are generated from the type stub
(tools/gen_members.py): the committed header is the one the stub makes, and
the build's check refuses a header that is stale or was edited by hand."""
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
GENERATOR = ROOT / "tools" / "gen_members.py"
STUB = ROOT / "src" / "drevant.pyi"
HEADER = ROOT / "src" / "drevant_members.h"


def run(*args):
    return subprocess.run([sys.executable, str(GENERATOR), *map(str, args)],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def generated(tmp_path):
    stub = tmp_path / "drevant.pyi"
    stub.write_text(STUB.read_text())
    header = tmp_path / "drevant_members.h"
    proc = run(stub, header)
    assert proc.returncode == 0, proc.stderr
    return stub, header


def test_the_committed_header_is_the_stubs(generated):
    _, header = generated
    assert HEADER.read_text() == header.read_text()


@pytest.mark.parametrize("change", [None, "header", "stub"])
def test_check_refuses_a_stale_or_edited_header(generated, change):
    stub, header = generated
    if change == "header":
        header.write_text(header.read_text().replace('"v2.0.4"', '"v2.0.5"', 1))
    elif change == "stub":
        stub.write_text(stub.read_text().replace('"v2.0.4"', '"v2.0.5"', 1))
    proc = run("--check", stub, header)
    if change is None:
        assert proc.returncode == 0, proc.stderr
    else:
        assert proc.returncode == 1 and "is not what" in proc.stderr


@pytest.mark.parametrize("edit, message", [
    (('model_type: str = ...,  #: c_default model_type=default_model_type',
      'model_type: str = ...,'), "give it a c_default"),
    (("#: exact enabled", "#: exact enable"), "markers name no parameter"),
    (("#: prefix punc", "#: prefix punc, frozen"), "unknown marker 'frozen'"),
    (("def generate(self, text: str,", "def generate(self, text: bytes,"), "no declared type"),
])
def test_what_the_stub_cannot_declare_is_refused(generated, edit, message):
    stub, header = generated
    old, new = edit
    assert old in stub.read_text()
    stub.write_text(stub.read_text().replace(old, new, 1))
    proc = run(stub, header)
    assert proc.returncode == 1 and message in proc.stderr
