"""The project's scripts as a new user meets them: a wrong or missing
interpreter is refused in one line before anything is created, the
demonstration explains its flows, and warnings are errors only in the
project's own builds."""
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture
def checkout(tmp_path):
    """A copy of the scripts and what they read, so that whatever a script
    would create lands under tmp_path, never in the shared virtual environment."""
    root = tmp_path / "checkout"
    root.mkdir()
    for name in ("scripts", "examples"):
        shutil.copytree(ROOT / name, root / name)
    for name in ("requirements.txt", "requirements-engine.txt", "CMakeLists.txt"):
        shutil.copy(ROOT / name, root / name)
    return root


def run_script(root, args, **env):
    full = {k: v for k, v in os.environ.items() if k not in ("VENV", "BUILD_DIR")}
    full.update(env)
    return subprocess.run(["bash", str(root / "scripts" / args[0])] + list(args[1:]),
                          cwd=root, env=full, capture_output=True, text=True, timeout=60)


def other_python():
    """An installed CPython that is neither 3.12 nor 3.13, if there is one."""
    cands = [shutil.which("python3.11"), shutil.which("python3.10")]
    cands += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[01].*/bin/python3.1?")))
    cands += ["/usr/bin/python3"]
    for cand in filter(None, cands):
        try:
            out = subprocess.run([cand, "-c", "import sys; print(sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=30).stdout.strip()
        except OSError:
            continue
        if out and out not in ("(3, 12)", "(3, 13)"):
            return cand, "%s.%s" % tuple(out.strip("()").split(", "))
    return None


SCRIPTS = [["install", "HOST"], ["demo"], ["test"], ["bench"]]


def refusal_cases(tmp):
    not_python = tmp / "not-python"
    not_python.write_text("#!/bin/sh\nexit 1\n")
    not_python.chmod(0o755)
    cases = [("/nope/python3.12", "PYTHON=/nope/python3.12 does not exist"),
             ("python3.99-nope", "PYTHON=python3.99-nope does not exist"),
             (str(tmp), "PYTHON=%s is not an executable file" % tmp),
             (str(not_python), "PYTHON=%s does not run as Python" % not_python)]
    other = other_python()
    if other:
        cases.append((other[0], "needs CPython 3.12 or 3.13; PYTHON=%s is %s" % other))
    return cases


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda s: s[0])
def test_a_wrong_python_is_refused_in_one_line_leaving_nothing(checkout, tmp_path, script):
    args = [a.replace("HOST", str(tmp_path / "host")) for a in script]
    before = sorted(p.name for p in checkout.iterdir())
    for python, said in refusal_cases(tmp_path):
        proc = run_script(checkout, args, PYTHON=python)
        assert (proc.returncode, proc.stderr, proc.stdout) == (2, "error: %s\n" % said, ""), python
        assert sorted(p.name for p in checkout.iterdir()) == before  # no .venv/, no build/
        assert not (tmp_path / "host").exists()


FLOWS = ["stream_flow", "offline_flow", "punctuation_flow", "engine"]


@pytest.mark.parametrize("args, rc", [(["--help"], 0), (["-h"], 0), (["foo"], 2),
                                      (["--frobnicate", "x"], 2)])
def test_demo_prints_its_usage_and_flows(checkout, args, rc):
    # PYTHON points nowhere: the usage needs no interpreter, no build, no venv.
    proc = run_script(checkout, ["demo"] + args, PYTHON="/nope/python3.12")
    assert proc.returncode == rc, proc.stderr
    text = proc.stdout if rc == 0 else proc.stderr
    assert text.startswith("usage: bash scripts/demo [FLOW [ARGS...]]") or (
        rc == 2 and text.startswith("error: no flow named '%s'\nusage:" % args[0]))
    listed = [line.split()[0] for line in text.splitlines()
              if line.startswith("  ") and not line.startswith("   ")]
    assert listed == ["(none)"] + FLOWS
    for flow in FLOWS:
        assert (checkout / "examples" / ("engine_demo.py" if flow == "engine" else
                                         flow + ".py")).is_file()


def configure(build, *options):
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DPython_EXECUTABLE=" + sys.executable, *options],
                   check=True, capture_output=True, text=True, timeout=120)
    return (build / "build.ninja").read_text()


def test_warnings_are_errors_only_when_asked(tmp_path):
    assert "-Werror" not in configure(tmp_path / "host-build")  # scripts/install, by hand
    assert "-Werror" in configure(tmp_path / "dev-build", "-DDREVANT_WERROR=ON")


def test_the_development_build_treats_warnings_as_errors():
    cache = pathlib.Path(os.environ["DREVANT_HOST"]).parent / "CMakeCache.txt"
    assert "DREVANT_WERROR:BOOL=ON" in cache.read_text()
