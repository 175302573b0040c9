# Shared set-up for the project's scripts: finds the interpreter, makes the
# virtual environment, builds the module and stages the reference host tree.
# Sourced, not run. Settings (all optional):
#   PYTHON      interpreter to build for (default: python3.12 on PATH, else pyenv's 3.12)
#   BUILD_DIR   build folder (default: build/<python version>[-asan])
#   SANITIZE=1  address and undefined-behaviour sanitizer build
#   ENGINE_TIER=0  leave out the real engine (its install and its test tier)
set -euo pipefail

CALLER_PYTHONPATH="${PYTHONPATH:-}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY_MINOR="${PY_MINOR:-3.12}"

find_python() {
    if [[ -n "${PYTHON:-}" ]]; then
        echo "$PYTHON"; return
    fi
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
    echo "error: no python$PY_MINOR found; set PYTHON=/path/to/python$PY_MINOR" >&2
    return 1
}

BASE_PYTHON="$(find_python)"
PY_VERSION="$("$BASE_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
SUFFIX=""
if [[ "${SANITIZE:-0}" == "1" ]]; then SUFFIX="-asan"; fi
VENV="${VENV:-$ROOT/.venv/$PY_VERSION}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/$PY_VERSION$SUFFIX}"
HOST_DIR="$BUILD_DIR/host"

setup_venv() {
    local stamp="$VENV/.requirements"
    if [[ ! -x "$VENV/bin/python" ]]; then
        "$BASE_PYTHON" -m venv "$VENV"
    fi
    if ! cmp -s "$ROOT/requirements.txt" "$stamp" 2>/dev/null; then
        "$VENV/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip
        "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r "$ROOT/requirements.txt"
        cp "$ROOT/requirements.txt" "$stamp"
    fi
    PY="$VENV/bin/python"
    export PATH="$VENV/bin:$PATH"
}

# The real engine (requirements-engine.txt: funasr, torch, torchaudio, PyYAML)
# in the same virtual environment, resolved together with requirements.txt.
# About 3 GB of wheels on the first run; the stamp makes later runs install
# nothing.
setup_engine() {
    local stamp="$VENV/.requirements-engine"
    if ! cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" | cmp -s - "$stamp" 2>/dev/null; then
        "$VENV/bin/python" -m pip install --disable-pip-version-check -q \
            -r "$ROOT/requirements.txt" -r "$ROOT/requirements-engine.txt"
        cat "$ROOT/requirements.txt" "$ROOT/requirements-engine.txt" > "$stamp"
    fi
}

build_module() {
    local san=OFF btype=Release
    if [[ "${SANITIZE:-0}" == "1" ]]; then san=ON; btype=RelWithDebInfo; fi
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DPython_EXECUTABLE="$PY" \
        -DCMAKE_BUILD_TYPE="$btype" -DDREVANT_SANITIZE="$san" >/dev/null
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
    [[ "${SANITIZE:-0}" == "1" ]] || return 0
    local asan
    asan="$(${CXX:-g++} -print-file-name=libasan.so)"
    export LD_PRELOAD="$asan${LD_PRELOAD:+ $LD_PRELOAD}"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
    export PYTHONMALLOC=malloc
    export DREVANT_SANITIZED=1
}

prepare() {
    setup_venv
    build_module
    stage_host
    host_env
    sanitizer_env
}
