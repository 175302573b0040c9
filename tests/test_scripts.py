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


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.fixture
def host(tmp_path):
    """A host folder as scripts/install expects it: a models package."""
    (tmp_path / "host" / "models").mkdir(parents=True)
    (tmp_path / "host" / "models" / "__init__.py").write_text("")
    return tmp_path / "host"


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda s: s[0])
def test_a_wrong_python_is_refused_in_one_line_leaving_nothing(checkout, tmp_path, host, script):
    args = [a.replace("HOST", str(host)) for a in script]
    before = sorted(p.name for p in checkout.iterdir())
    for python, said in refusal_cases(tmp_path):
        proc = run_script(checkout, args, PYTHON=python)
        assert (proc.returncode, proc.stderr, proc.stdout) == (2, "error: %s\n" % said, ""), python
        assert sorted(p.name for p in checkout.iterdir()) == before  # no .venv/, no build/
        assert tree(host) == ["models", "models/__init__.py"]


@pytest.mark.parametrize("target", ["no/such/host", "plain", "package-less"])
def test_install_refuses_a_folder_without_a_models_package(checkout, tmp_path, target):
    (tmp_path / "plain").mkdir()
    (tmp_path / "package-less" / "models").mkdir(parents=True)  # no __init__.py
    before = tree(tmp_path)
    # A good interpreter: the folder alone is refused, before any set-up.
    proc = run_script(checkout, ["install", str(tmp_path / target)], PYTHON=sys.executable)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "error: %s is not a host folder (it has no models/__init__.py)\n" % (
        tmp_path / target)
    assert tree(tmp_path) == before


def test_a_failed_first_tier_stops_before_the_engine_tier(tmp_path):
    """scripts/test with an option pytest refuses: the stand-in suite fails
    with pytest's usage error and the run ends there, the real-engine tier
    (and the engine's install) never starts."""
    venv = os.environ.get("VENV") or str(pathlib.Path(sys.executable).parent.parent)
    # A plain build of its own; the sanitizer run's preloads stay out of it.
    env = {k: v for k, v in os.environ.items() if k not in (
        "PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC",
        "DREVANT_SANITIZED", "DREVANT_HOST")}
    env.update(VENV=venv, BUILD_DIR=str(tmp_path / "build"), SANITIZE="0", ENGINE_TIER="1")
    proc = subprocess.run(["bash", str(ROOT / "scripts" / "test"), "--no-such-option"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 4, proc.stderr  # pytest's usage error
    assert "real-engine tier" not in proc.stdout
    assert proc.stderr.rstrip().endswith(
        "== the stand-in suite failed (pytest exit status 4); the later tiers are left out")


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
