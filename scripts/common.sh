# Shared set-up for the project's scripts: finds the interpreter, makes the
# virtual environment, builds the module and stages the reference host tree.
# Sourced, not run. Settings (all optional):
#   PYTHON      interpreter to build for (default: python$PY_MINOR on PATH, else pyenv's)
#   PY_MINOR    version to look for when PYTHON is unset (default 3.12)
#   BUILD_DIR   build folder (default: build/<python version>[-asan])
#   SANITIZE=1  address and undefined-behaviour sanitizer build
#   SANITIZE=thread  thread sanitizer build (build/<python version>-tsan)
#   ENGINE_TIER=0  leave out the real engine (its install and its test tier)
#   RAY_TIER=0  leave out the Ray tier and Ray's install (ENGINE_TIER=0 does too)
#   DREVANT_WERROR=OFF  warnings are not errors in the build (default ON here)
# A PYTHON that does not exist or is not CPython 3.12 or 3.13 is refused with
# one line and exit status 2, before anything is created.
set -euo pipefail

CALLER_PYTHONPATH="${PYTHONPATH:-}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY_MINOR="${PY_MINOR:-3.12}"

# A refusal of the chosen interpreter: one line, exit status 2, before
# anything is created (no virtual environment, no build folder).
refuse() {
    echo "error: $*" >&2
    exit 2
}

# The default interpreter: python<PY_MINOR> on PATH, else pyenv's, else /usr.
find_python() {
    local cand
    if cand="$(command -v "python$PY_MINOR" 2>/dev/null)" && "$cand" -c 'import sys' >/dev/null 2>&1; then
        echo "$cand"; return
    fi
    if command -v pyenv >/dev/null 2>&1; then
        local root
        root="$(pyenv root)"
        for cand in "$root"/versions/"$PY_MINOR".*/bin/"python$PY_MINOR"; do
            if [[ -x "$cand" ]]; then echo "$cand"; return; fi
        done
    fi
    for cand in /usr/bin/"python$PY_MINOR" /usr/local/bin/"python$PY_MINOR"; do
        if [[ -x "$cand" ]]; then echo "$cand"; return; fi
    done
    return 1
}

# The interpreter must be CPython 3.12 or 3.13 (the module's C API and the
# pinned wheels are for those); anything else is refused here, before pip
# would fail on it halfway through making a virtual environment.
check_python() {
    local py="$1" what="$2" found
    if [[ "$py" != */* ]]; then
        found="$(command -v "$py" 2>/dev/null)" || refuse "$what does not exist"
        py="$found"
    fi
    [[ -e "$py" ]] || refuse "$what does not exist"
    [[ -f "$py" && -x "$py" ]] || refuse "$what is not an executable file"
    found="$("$py" -c 'import platform, sys; print(platform.python_implementation(), "%d.%d" % sys.version_info[:2])' 2>/dev/null)" ||
        refuse "$what does not run as Python"
    case "$found" in
        "CPython 3.12" | "CPython 3.13") ;;
        *) refuse "needs CPython 3.12 or 3.13; $what is ${found#CPython }" ;;
    esac
    PY_VERSION="${found#CPython }"
}

if [[ -n "${PYTHON:-}" ]]; then
    BASE_PYTHON="$PYTHON"
    check_python "$BASE_PYTHON" "PYTHON=$PYTHON"
else
    BASE_PYTHON="$(find_python)" ||
        refuse "no python$PY_MINOR found; set PYTHON=/path/to/python3.12 (or 3.13)"
    check_python "$BASE_PYTHON" "$BASE_PYTHON"
fi
SUFFIX=""
if [[ "${SANITIZE:-0}" == "1" ]]; then SUFFIX="-asan"; fi
if [[ "${SANITIZE:-0}" == "thread" ]]; then SUFFIX="-tsan"; fi
VENV="${VENV:-$ROOT/.venv/$PY_VERSION}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/$PY_VERSION$SUFFIX}"
HOST_DIR="$BUILD_DIR/host"

# Set-up notices and pip's own output go to stderr, so that the output of the
# demonstration, the tests and the benchmarks stays alone on stdout.
note() {
    echo "== $*" >&2
}

pip_install() {
    "$VENV/bin/python" -m pip install --disable-pip-version-check "$@" >&2
}

setup_venv() {
    local stamp="$VENV/.requirements"
    if [[ ! -x "$VENV/bin/python" ]]; then
        note "making the virtual environment ${VENV#"$ROOT"/} (Python $PY_VERSION, $BASE_PYTHON)"
        "$BASE_PYTHON" -m venv "$VENV"
    fi
    if ! cmp -s "$ROOT/requirements.txt" "$stamp" 2>/dev/null; then
        note "installing requirements.txt into ${VENV#"$ROOT"/} (NumPy, CMake, Ninja, pytest," \
            "Hypothesis, mypy: about 65 MB of wheels, once)"
        pip_install -q --upgrade pip
        pip_install -r "$ROOT/requirements.txt"
        cp "$ROOT/requirements.txt" "$stamp"
    fi
    PY="$VENV/bin/python"
    export PATH="$VENV/bin:$PATH"
}

# The real engine (requirements-engine.txt: funasr, torch, torchaudio, PyYAML)
# in the same virtual environment, resolved together with requirements.txt.
# About 3 GB of wheels on the first run, with pip's progress on stderr; the
# stamp makes later runs install nothing.
setup_engine() {
    local stamp="$VENV/.requirements-engine"
    if ! cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" | cmp -s - "$stamp" 2>/dev/null; then
        note "installing the real engine into ${VENV#"$ROOT"/} (requirements-engine.txt: funasr," \
            "torch, torchaudio with their CUDA dependencies: about 3 GB of wheels, 6.3 GB on" \
            "disk, once; one to five minutes on a fast link). After the downloads pip prints" \
            "\"Installing collected packages\" and then nothing for about a minute while it unpacks"
        pip_install -r "$ROOT/requirements.txt" -r "$ROOT/requirements-engine.txt"
        cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" > "$stamp"
        note "the real engine is installed; later runs skip this step"
    fi
}

# Ray (requirements-ray.txt) for the Ray tier, on top of the engine and
# resolved together with it; the stamp makes later runs install nothing.
setup_ray() {
    local stamp="$VENV/.requirements-ray"
    if ! cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" "$ROOT/requirements-ray.txt" |
        cmp -s - "$stamp" 2>/dev/null; then
        note "installing Ray into ${VENV#"$ROOT"/} (requirements-ray.txt: about 80 MB of wheels," \
            "250 MB on disk, once)"
        pip_install -r "$ROOT/requirements.txt" -r "$ROOT/requirements-engine.txt" \
            -r "$ROOT/requirements-ray.txt"
        cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" "$ROOT/requirements-ray.txt" > "$stamp"
    fi
}

# The development build: warnings are errors here (DREVANT_WERROR=OFF in the
# environment turns that off), never in scripts/install or a by-hand build.
build_module() {
    local san=OFF tsan=OFF btype=Release
    if [[ "${SANITIZE:-0}" == "1" ]]; then san=ON; btype=RelWithDebInfo; fi
    if [[ "${SANITIZE:-0}" == "thread" ]]; then tsan=ON; btype=RelWithDebInfo; fi
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE="$PY" \
        -DCMAKE_BUILD_TYPE="$btype" -DDREVANT_SANITIZE="$san" -DDREVANT_TSAN="$tsan" \
        -DDREVANT_WERROR="${DREVANT_WERROR:-ON}" >/dev/null
    cmake --build "$BUILD_DIR"
}

# The reference host tree with the module installed into its models/ package,
# exactly as a host application gets it.
stage_host() {
    rm -rf "$HOST_DIR"
    mkdir -p "$HOST_DIR"
    cp -r "$ROOT/standins/host/." "$HOST_DIR/"
    cmake --install "$BUILD_DIR" --prefix "$HOST_DIR" >/dev/null
    find "$HOST_DIR" -name __pycache__ -prune -exec rm -rf {} +
}

# Environment for running Python against the staged host tree and the engine
# stand-in (which is never installed anywhere a real engine would live).
host_env() {
    export DREVANT_HOST="$HOST_DIR"
    export PYTHONPATH="$HOST_DIR:$ROOT/standins/engine${PYTHONPATH:+:$PYTHONPATH}"
}

# Environment for running Python against the staged host tree and the real
# engine: the stand-in stays off the path.
engine_env() {
    export DREVANT_HOST="$HOST_DIR"
    export PYTHONPATH="$HOST_DIR${CALLER_PYTHONPATH:+:$CALLER_PYTHONPATH}"
    export TQDM_DISABLE="${TQDM_DISABLE:-1}"
}

# With SANITIZE=1 the interpreter itself is not instrumented, so the sanitizer
# runtime is preloaded. Leak detection at exit is off (the interpreter keeps
# objects alive until the process ends); every other report aborts the run.
sanitizer_env() {
    if [[ "${SANITIZE:-0}" == "thread" ]]; then
        tsan_env
        return 0
    fi
    [[ "${SANITIZE:-0}" == "1" ]] || return 0
    local asan
    asan="$(${CXX:-g++} -print-file-name=libasan.so)"
    export LD_PRELOAD="$asan${LD_PRELOAD:+ $LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export PYTHONMALLOC=malloc
    export DREVANT_SANITIZED=1
}

# With SANITIZE=thread the thread sanitizer runtime is preloaded the same way.
# The interpreter's own accesses are not seen, only its locks (intercepted),
# so a report names the module's code on at least one side; the few that the
# C library's handling of the interpreter's threads sets off are listed, each
# with its reason, in tests/tsan.supp. Every report fails the run (exit status
# 66, once the run ends).
tsan_env() {
    local tsan
    tsan="$(${CXX:-g++} -print-file-name=libtsan.so)"
    export LD_PRELOAD="$tsan${LD_PRELOAD:+ $LD_PRELOAD}"
    export TSAN_OPTIONS="suppressions=$ROOT/tests/tsan.supp:exitcode=66:halt_on_error=0:report_thread_leaks=0:report_signal_unsafe=0:die_after_fork=0:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
    export PYTHONMALLOC=malloc
    # pytest would hold the reports of a test that passed back with its
    # output: the interpreter's stderr stays uncaptured.
    export PYTEST_ADDOPTS="--capture=sys${PYTEST_ADDOPTS:+ $PYTEST_ADDOPTS}"
    export DREVANT_SANITIZED=thread
}

prepare() {
    setup_venv
    build_module
    stage_host
    host_env
    sanitizer_env
}
