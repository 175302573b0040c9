"""ParaformerStreamASR._normalize_audio: the native fast path against NumPy's
own results, and the NumPy path for everything the fast path leaves alone."""
import pathlib
import shutil
import subprocess
import sys
import threading
import types

import numpy as np
import pytest

FAST_TYPES = (np.int16, np.float32, np.float64)
RNG = np.random.default_rng(7)
WAIT = 10  # seconds; a thread still running after that is stuck


def recipe(a):
    """The normalisation written out in NumPy."""
    with np.errstate(invalid="ignore"):
        if a.dtype == np.int16:
            return a.astype(np.float64) * 2 ** -15
        if a.dtype == np.float32:
            return a.astype(np.float64)
        if a.dtype == np.float64:
            return np.clip(a, -1.0, 1.0)
        return a.astype(np.float64)


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.dtype("u%d" % a.dtype.itemsize))


def assert_same(got, want):
    """Same type, layout and bit patterns (NaN payloads and -0.0 included)."""
    assert type(got) is type(want)
    assert got.dtype == want.dtype
    assert got.shape == want.shape
    if isinstance(want, np.ndarray):
        assert got.strides == want.strides
    assert np.array_equal(bits(got), bits(want))


def specials(dtype):
    if dtype == np.int16:
        return np.array([-32768, 32767, -32767, 327, 328, -327, -328, 0, 1, -1], np.int16)
    if dtype == np.float32:
        named = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, -1.0, 1.5, -1.5,
                          1e-45, 3.4028235e38, -3.4028235e38], np.float32)
        payloads = np.array([0x7FC12345, 0xFFC00001, 0x7F800001], np.uint32).view(np.float32)
        return np.concatenate([named, payloads])
    named = np.array([1.5, -1.5, 1.0, -1.0, np.nextafter(1.0, 2.0), np.nextafter(-1.0, -2.0),
                      np.nextafter(1.0, 0.0), -0.0, 0.0, np.inf, -np.inf, np.nan, -np.nan,
                      5e-324, -5e-324, 1e300], np.float64)
    payloads = np.array([0x7FF8000000012345, 0xFFF8000000000001, 0x7FF0000000000001],
                        np.uint64).view(np.float64)
    return np.concatenate([named, payloads])


def samples(dtype, n):
    """Ordinary samples with every special value sprinkled through."""
    if dtype == np.int16:
        a = RNG.integers(-32768, 32768, size=n, dtype=np.int16)
    else:
        a = (RNG.standard_normal(n) * 0.8).astype(dtype)
    sp = specials(dtype)
    if n:
        a[RNG.choice(n, size=min(n, len(sp)), replace=False)] = sp[:min(n, len(sp))]
    return a


def unaligned(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    b = np.frombuffer(buf.data, a.dtype, count=a.size, offset=1).reshape(a.shape)
    b[...] = a
    return b


LAYOUTS = {
    "contiguous": lambda t: samples(t, 1001),
    "strided": lambda t: samples(t, 3000)[::3],
    "negative stride": lambda t: samples(t, 999)[::-1],
    "negative strided": lambda t: samples(t, 999)[::-4],
    "unaligned": lambda t: unaligned(samples(t, 501)),
    "2-D (n, 2)": lambda t: samples(t, 2 * 480).reshape(480, 2),
    "2-D Fortran": lambda t: np.asfortranarray(samples(t, 37 * 29).reshape(37, 29)),
    "2-D sliced": lambda t: samples(t, 37 * 29).reshape(37, 29)[::2, ::-1],
    "3-D permuted": lambda t: samples(t, 5 * 6 * 7).reshape(5, 6, 7).transpose(2, 0, 1)[:, 1:, ::2],
    "broadcast": lambda t: np.broadcast_to(samples(t, 40)[:, None], (40, 3)),
    # A ufunc's result (float64: clip) and astype's lay these out differently.
    "broadcast first axis": lambda t: np.broadcast_to(samples(t, 40)[None, :], (3, 40)),
    "broadcast middle axis": lambda t: np.broadcast_to(samples(t, 5 * 6)
                                                       .reshape(5, 1, 6), (5, 4, 6)),
    "broadcast Fortran": lambda t: np.broadcast_to(np.asfortranarray(
        samples(t, 6 * 7).reshape(6, 7))[:, None, :], (6, 3, 7)),
    "length-1 axes sliced": lambda t: samples(t, 2 * 40).reshape(40, 1, 2)[::2, :, ::-1],
    "length-1 column": lambda t: samples(t, 80)[::2, None],
    "Fortran sliced": lambda t: np.asfortranarray(samples(t, 37 * 29).reshape(37, 29))[1:, ::2],
    "read-only": lambda t: np.frombuffer(samples(t, 64).tobytes(), t),
    "0-d": lambda t: np.array(specials(t)[0]),
    "0-d last": lambda t: np.array(specials(t)[-1]),
    "empty": lambda t: np.zeros(0, t),
    "empty 2-D": lambda t: np.zeros((3, 0), t),
    "large": lambda t: samples(t, 50_000),
}


@pytest.fixture
def asr(drevant, engine):
    return drevant.ParaformerStreamASR()


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", FAST_TYPES, ids=lambda t: t.__name__)
def test_fast_path_matches_numpy(asr, dtype, layout):
    a = LAYOUTS[layout](dtype)
    before = a.copy()
    with np.errstate(invalid="ignore"):  # NumPy's 0-d cast of a signalling NaN
        got = asr._normalize_audio(a)
    assert_same(got, recipe(a))
    assert got is not a and not np.shares_memory(got, a)
    assert np.array_equal(bits(a), bits(before))


def test_fast_path_takes_every_native_layout_but_0d(asr, monkeypatch):
    # numpy.clip itself is only reached by the NumPy path.
    used = []
    real_clip = np.clip
    monkeypatch.setattr(np, "clip", lambda *a: used.append(1) or real_clip(*a))
    for name, make in LAYOUTS.items():
        used.clear()
        asr._normalize_audio(make(np.float64))
        assert bool(used) == name.startswith("0-d"), name


def test_every_int16_value(asr):
    a = np.arange(-32768, 32768, dtype=np.int16)
    got = asr._normalize_audio(a)
    assert_same(got, a.astype(np.float64) / 32768)
    assert got[0] == -1.0 and got[-1] == 0.999969482421875


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array([1000, -5], np.int32), [1000.0, -5.0]),
    (lambda: np.array([200, 3], np.uint8), [200.0, 3.0]),
    (lambda: np.array([1.5, -0.25], np.float16), [1.5, -0.25]),
    (lambda: np.array([True, False]), [1.0, 0.0]),
    # byte-swapped arrays are not equal to the native types: converted only
    (lambda: np.array([1000, -32768], ">i2"), [1000.0, -32768.0]),
    (lambda: np.array([1.5, -2.0], ">f8"), [1.5, -2.0]),
    (lambda: np.array([[1.5, 2.5]], ">f4"), [[1.5, 2.5]]),
], ids=["int32", "uint8", "float16", "bool", ">i2", ">f8", ">f4"])
def test_other_element_types_are_only_converted(asr, make, expected):
    a = make()
    got = asr._normalize_audio(a)
    assert_same(got, a.astype(np.float64))
    assert got.tolist() == expected


class Samples(np.ndarray):
    pass


def test_ndarray_subclass_goes_through_numpy(asr):
    a = np.array([-32768, 16384, 1], np.int16).view(Samples)
    got = asr._normalize_audio(a)
    assert type(got) is Samples
    assert got.tolist() == [-1.0, 0.5, 2 ** -15]


def test_non_array_audio_errors_propagate(asr):
    with pytest.raises(AttributeError, match="dtype"):
        asr._normalize_audio([0.5, 0.25])
    with pytest.raises(ValueError):
        asr._normalize_audio(np.array(["loud"]))


class Dtype:
    """A dtype that equals only the type it was made for, recording what it is
    compared with."""

    def __init__(self, matches, seen):
        self.matches, self.seen = matches, seen

    def __eq__(self, other):
        self.seen.append(other)
        return other is self.matches


class Audio:
    """Array-like audio that records how it is read."""

    def __init__(self, matches=None):
        self.compared = []
        self.reads = 0
        self.matches = matches
        self.astype_calls = []

    @property
    def dtype(self):
        self.reads += 1
        return Dtype(self.matches, self.compared)

    def astype(self, t):
        self.astype_calls.append(t)
        return np.array([4.0, -4.0])

    def __array__(self, dtype=None, copy=None):
        return np.array([4.0, -4.0])


ALL_THREE = [np.int16, np.float32, np.float64]


@pytest.mark.parametrize("matches, compared, astype, result", [
    (np.int16, [np.int16], [np.float64], [4.0 * 2 ** -15, -4.0 * 2 ** -15]),
    (np.float32, [np.int16, np.float32], [np.float64], [4.0, -4.0]),
    (np.float64, ALL_THREE, [], [1.0, -1.0]),
    (None, ALL_THREE, [np.float64], [4.0, -4.0]),
], ids=["int16", "float32", "float64", "other"])
def test_dtype_read_once_and_compared_in_order(asr, matches, compared, astype, result):
    audio = Audio(matches)
    got = asr._normalize_audio(audio)
    assert audio.reads == 1
    assert audio.compared == compared
    assert audio.astype_calls == astype
    assert got.tolist() == result


def test_replaced_np_is_used_for_real_arrays(asr, drevant, monkeypatch):
    calls = []

    def clip(a, lo, hi):
        calls.append(("clip", lo, hi))
        return np.clip(a, lo, hi)

    # int16 compares equal to this np's int32, and its float64 is float32.
    fake = types.SimpleNamespace(int16=np.int32, float32=np.float32, float64=np.float32,
                                 clip=clip)
    monkeypatch.setattr(drevant, "np", fake)
    got = asr._normalize_audio(np.array([16384, -32768], np.int32))
    assert got.dtype == np.float32 and got.tolist() == [0.5, -1.0]
    fake.int16, fake.float64 = np.int16, np.float64
    assert asr._normalize_audio(np.array([2.0, 0.5])).tolist() == [1.0, 0.5]
    assert calls == [("clip", -1.0, 1.0)]
    # an int16 array is not equal to the replaced np's types here: converted only
    fake.int16, fake.float32 = np.int8, np.int8
    assert asr._normalize_audio(np.array([3], np.int16)).tolist() == [3.0]


def resize_during_a_pass(asr, audio):
    """Normalizes audio while another thread tries to resize it. This thread
    keeps the interpreter lock but for the passes without it (the switch
    interval is far off), so the other thread can run only in one of those.
    Returns the result and the other thread's outcome: "refused" or
    "resized", and whether this thread's call had returned by then."""
    go, outcome, done = threading.Event(), [], []

    def resize():
        assert go.wait(WAIT)
        try:
            audio.resize(16, refcheck=True)
        except ValueError:
            outcome.append(("refused", bool(done)))
        else:
            outcome.append(("resized", bool(done)))

    other = threading.Thread(target=resize)
    other.start()
    saved = sys.getswitchinterval()
    sys.setswitchinterval(1e3)
    try:
        go.set()
        got = asr._normalize_audio(audio)
        done.append(1)
    finally:
        sys.setswitchinterval(saved)
    other.join(WAIT)
    return got, outcome


@pytest.mark.parametrize("dtype", FAST_TYPES)
def test_array_resized_by_another_thread_during_a_long_pass(asr, dtype):
    """A long pass runs without the interpreter lock; another thread that
    tries to resize the array meanwhile is refused, and the pass reads the
    samples as they were. The other thread gets the lock only once it is
    awake, which a loaded machine may delay past the pass: the case is made
    again until it ran during one."""
    source = (RNG.standard_normal(1 << 21) * 9000).astype(dtype)
    want = recipe(source)
    for _ in range(20):
        audio = source.copy()
        got, outcome = resize_during_a_pass(asr, audio)
        assert outcome in ([("refused", False)], [("resized", True)])
        assert_same(got, want)
        if outcome == [("refused", False)]:
            break
    assert outcome == [("refused", False)], "the other thread never ran during a pass"
    assert audio.shape == source.shape


def test_without_numpys_c_api_numpy_does_the_work(fresh):
    # NumPy imports, but its C API cannot be: the module still imports, and
    # every array goes through the module's np.
    proc = fresh("""
        import sys
        import numpy as np
        for name in ("numpy._core._multiarray_umath", "numpy.core._multiarray_umath"):
            sys.modules[name] = None
        import models.drevant as d

        used = []
        real_clip = np.clip
        np.clip = lambda *a: used.append(1) or real_clip(*a)
        asr = d.ParaformerStreamASR()
        got = asr._normalize_audio(np.array([[2.0, -0.5]]).T)
        assert used and got.tolist() == [[1.0], [-0.5]]
        assert asr._normalize_audio(np.array([-32768], np.int16)).tolist() == [-1.0]
    """)
    assert proc.stderr == ""


NATIVE_CHECK = pathlib.Path(__file__).parent / "native" / "audio_kernel_check.py"


@pytest.mark.parametrize("cxx", ["g++", "clang++"])
def test_kernel_standalone_check(cxx):
    """The kernel on its own, built by each compiler, both loop sets, every
    layout it reduces."""
    if shutil.which(cxx) is None or shutil.which("cmake") is None:
        pytest.skip(f"needs {cxx} and cmake")
    proc = subprocess.run([sys.executable, str(NATIVE_CHECK), "--cxx", cxx], capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return any(line.startswith("flags") and " avx2" in line for line in f)
    except OSError:
        return False


LOOPS_RUN = """
    import logging, os
    import numpy as np
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))
    logger = logging.getLogger("velk_asr")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Keep())
    import models.drevant as d
    print(records)
    # Long contiguous chunks run the vector loops; the results are NumPy's.
    rng = np.random.default_rng(3)
    asr = d.ParaformerStreamASR()
    for a in (rng.integers(-32768, 32768, 4099).astype(np.int16),
              rng.standard_normal(4099).astype(np.float32),
              rng.standard_normal(4099) * 2):
        want = (a.astype(np.float64) * 2 ** -15 if a.dtype == np.int16
                else a.astype(np.float64) if a.dtype == np.float32 else np.clip(a, -1.0, 1.0))
        assert np.array_equal(asr._normalize_audio(a), want)
        assert np.array_equal(asr._normalize_audio(a.reshape(1, -1))[0], want)
"""


@pytest.mark.parametrize("loops, said", [
    ("baseline", ["Audio kernel loops: baseline"]),
    pytest.param("avx2", ["Audio kernel loops: avx2"],
                 marks=pytest.mark.skipif(not has_avx2(), reason="no AVX2")),
    ("", []),  # unset: the processor's best, and the import stays silent
])
def test_audio_loops_chosen_at_import(fresh, loops, said):
    """DREVANT_AUDIO_LOOPS picks the audio kernel's loops at import and says
    which through the logger; each set gives NumPy's results."""
    proc = fresh(LOOPS_RUN, env={"DREVANT_AUDIO_LOOPS": loops})
    assert proc.stdout.splitlines()[0] == str([("DEBUG", m) for m in said])


def test_audio_loops_unknown_set_fails_the_import(fresh):
    proc = fresh("import models.drevant", check=False, env={"DREVANT_AUDIO_LOOPS": "sse9"})
    assert proc.returncode != 0
    assert proc.stderr.strip().splitlines()[-1] == (
        "ImportError: DREVANT_AUDIO_LOOPS must be 'baseline' or 'avx2', not 'sse9'")
