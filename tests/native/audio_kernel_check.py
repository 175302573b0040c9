"""Standalone check of the audio normalisation kernel (src/audio_kernel*.cpp).

Builds the kernel with a small extern "C" shim (audio_kernel_shim.cpp) into a
temporary shared library, with CMake (tests/native/CMakeLists.txt: the
kernel's own sources and flags) and the C++ compiler given, drives it with
ctypes, once with each set of loops (the baseline, then AVX2 when the
processor has it), and compares every converted element bit for bit against
NumPy:

    int16    a.astype(np.float64) * 2**-15
    float32  a.astype(np.float64)
    float64  np.clip(a, -1.0, 1.0)

the peak against np.max(np.abs(converted)) (0.0 for an empty array), the
count of non-finite values the same pass makes against
np.count_nonzero(~np.isfinite(converted)), and peak_below against
`peak < threshold` of that peak.

    python tests/native/audio_kernel_check.py                 # correctness, g++
    python tests/native/audio_kernel_check.py --cxx clang++   # the same, clang
    python tests/native/audio_kernel_check.py --bench         # plus rough timings

Needs CMake, the compiler and NumPy.  Exits non-zero on any mismatch, and
when --require-avx2 is given and the processor has no AVX2.
"""

import argparse
import ctypes
import itertools
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent

ELEM = {np.dtype(np.int16): 0, np.dtype(np.float32): 1, np.dtype(np.float64): 2}
INTP_P = ctypes.POINTER(ctypes.c_ssize_t)


# ---------------------------------------------------------------------------
# Build and bind


def build(tmp, cxx):
    """Builds the kernel and its shim with the compiler cxx; returns the library."""
    build_dir = pathlib.Path(tmp) / "build"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(["cmake", "-S", str(HERE), "-B", str(build_dir), *generator,
                    f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_BUILD_TYPE=Release"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir)], check=True, stdout=subprocess.DEVNULL)
    lib = ctypes.CDLL(str(build_dir / "libaudio_kernel_check.so"))
    lib.ak_use_loops.restype = ctypes.c_int
    lib.ak_use_loops.argtypes = [ctypes.c_int]
    lib.ak_convert.restype = ctypes.c_double
    lib.ak_convert.argtypes = [ctypes.c_int, ctypes.c_void_p, INTP_P, ctypes.c_void_p, INTP_P,
                               INTP_P, ctypes.c_int, ctypes.c_int, INTP_P]
    lib.ak_below.restype = ctypes.c_int
    lib.ak_below.argtypes = [ctypes.c_int, ctypes.c_void_p, INTP_P, INTP_P, ctypes.c_int,
                             ctypes.c_double]
    lib.ak_time.restype = None
    lib.ak_time.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ssize_t,
                            ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    return lib


def intp_array(values):
    values = list(values)
    return (ctypes.c_ssize_t * max(len(values), 1))(*values)


def call(lib, a, out, want_peak=True, elem=None, ndim=None, shape=None, counted=None):
    """Runs the kernel on NumPy arrays a -> out; returns the peak. With a
    list `counted`, the count of non-finite values is appended to it."""
    count = intp_array([-1])
    peak = lib.ak_convert(
        ELEM[a.dtype] if elem is None else elem,
        a.ctypes.data, intp_array(a.strides),
        out.ctypes.data, intp_array(out.strides),
        intp_array(a.shape if shape is None else shape),
        a.ndim if ndim is None else ndim, int(want_peak),
        count if counted is not None else None)
    if counted is not None:
        counted.append(count[0])
    return peak


def below(lib, a, threshold):
    return bool(lib.ak_below(ELEM[a.dtype], a.ctypes.data, intp_array(a.strides),
                             intp_array(a.shape), a.ndim, threshold))


# ---------------------------------------------------------------------------
# Reference


def reference(a):
    with np.errstate(invalid="ignore"):  # float32 signalling NaNs warn when cast
        if a.dtype == np.int16:
            y = a.astype(np.float64) * 2.0 ** -15
        elif a.dtype == np.float32:
            y = a.astype(np.float64)
        else:
            y = np.clip(a, -1.0, 1.0)
        y = np.asarray(y, dtype=np.float64)
        peak = float(np.max(np.abs(y))) if y.size else 0.0
    return y, peak


def non_finite(converted):
    return int(np.count_nonzero(~np.isfinite(converted)))


def same_bits(x, y):
    x = np.ascontiguousarray(x, dtype=np.float64).view(np.uint64)
    y = np.ascontiguousarray(y, dtype=np.float64).view(np.uint64)
    return x.shape == y.shape and bool(np.array_equal(x, y))


def same_peak(got, want):
    if np.isnan(want):
        return bool(np.isnan(got))
    return same_bits(np.float64(got), np.float64(want))


# ---------------------------------------------------------------------------
# Inputs

RNG = np.random.default_rng(20240607)


def f32_bits(*bits):
    return np.array(bits, dtype=np.uint32).view(np.float32)


def f64_bits(*bits):
    return np.array(bits, dtype=np.uint64).view(np.float64)


def specials(dtype):
    """Boundary and non-finite values of each element type."""
    if dtype == np.int16:
        return np.array([-32768, 32767, -32767, 327, 328, -327, -328, 0, 1, -1], dtype=np.int16)
    if dtype == np.float32:
        named = np.array([np.nan, -np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, -1.0, 1.5, -1.5,
                          1e-45, -1e-45, 3.4028235e38, -3.4028235e38, 1e-38], dtype=np.float32)
        payloads = f32_bits(0x7FC12345, 0xFFC00001, 0x7F800001, 0xFFA00000, 0x7FBFFFFF)
        return np.concatenate([named, payloads])
    named = np.array([1.5, -1.5, 1.0, -1.0, np.nextafter(1.0, 2.0), np.nextafter(-1.0, -2.0),
                      np.nextafter(1.0, 0.0), np.nextafter(-1.0, 0.0), -0.0, 0.0, np.inf, -np.inf,
                      np.nan, -np.nan, 5e-324, -5e-324, 1e300, -1e300], dtype=np.float64)
    payloads = f64_bits(0x7FF8000000012345, 0xFFF8000000000001, 0x7FF0000000000001,
                        0xFFF4000000000000, 0x7FF7FFFFFFFFFFFF)
    return np.concatenate([named, payloads])


def finite(dtype, n):
    """Ordinary samples without NaN: int16 over its range, floats around [-2, 2]."""
    if dtype == np.int16:
        return RNG.integers(-32768, 32768, size=n, dtype=np.int16)
    return (RNG.standard_normal(n) * 0.7).astype(dtype)


def mixed(dtype, n):
    """Ordinary samples with the specials sprinkled through."""
    a = finite(dtype, n)
    sp = specials(dtype)
    if n:
        pos = RNG.integers(0, n, size=min(n, 3 * len(sp)))
        a[pos] = np.resize(sp, len(pos))
    return a


def quiet(dtype, n):
    """Samples whose converted peak is below 0.01."""
    if dtype == np.int16:
        return RNG.integers(-327, 328, size=n, dtype=np.int16)
    return RNG.uniform(-0.0099, 0.0099, n).astype(dtype)


def gate_marks(dtype):
    """Values at and around the 0.01 gate, and the non-finite ones."""
    if dtype == np.int16:
        return np.array([327, -327, 328, -328, -32768, 32767], dtype=np.int16)
    if dtype == np.float32:
        f = np.float32(0.01)  # its double is just below 0.01
        return np.array([f, -f, np.nextafter(f, np.float32(1)), -np.nextafter(f, np.float32(1)),
                         np.nan, -np.inf, -0.0, 1.5], dtype=np.float32)
    return np.array([0.01, -0.01, np.nextafter(0.01, 0.0), -np.nextafter(0.01, 0.0), np.nan,
                     np.inf, -0.0, 1.5, -3.0], dtype=np.float64)


def unaligned(a):
    """Same values as a, in a buffer starting one byte past an aligned address."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    b = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    b[...] = a
    return b


# ---------------------------------------------------------------------------
# Output layouts for a given input


def out_c(a):
    return np.empty(a.shape, np.float64, order="C")


def out_f(a):
    return np.empty(a.shape, np.float64, order="F")


def out_k(a):
    return np.empty_like(a, dtype=np.float64, order="K")


def out_strided(a):
    big = np.empty(tuple(2 * s for s in a.shape), np.float64)
    return big[(*(slice(None, None, 2) for _ in a.shape), ...)]


def out_reversed(a):
    return np.empty(a.shape, np.float64)[(*(slice(None, None, -1) for _ in a.shape), ...)]


def out_unaligned(a):
    buf = np.zeros(a.size * 8 + 1, dtype=np.uint8)
    return np.frombuffer(buf.data, np.float64, count=a.size, offset=1).reshape(a.shape)


OUTS = {"C": out_c, "F": out_f, "K": out_k, "strided": out_strided, "reversed": out_reversed,
        "unaligned": out_unaligned}


def input_layouts(dtype, mixed=mixed):
    """(name, array) pairs covering the layouts the kernel has to reduce."""
    v = mixed(dtype, 4000)
    m2 = mixed(dtype, 37 * 29).reshape(37, 29)
    m3 = mixed(dtype, 5 * 6 * 7).reshape(5, 6, 7)
    hi = mixed(dtype, 2 ** 10).reshape((2,) * 10)
    yield "1-D", v
    for n in (1, 2, 7, 8, 15, 16, 17, 31, 33, 9600, 9601):
        yield f"1-D n={n}", v[:n] if n <= len(v) else mixed(dtype, n)
    yield "a[::3]", v[::3]
    yield "a[::-1]", v[::-1]
    yield "a[::-3]", v[::-3]
    yield "a[1:]", v[1:]
    yield "unaligned", unaligned(v[:1001])
    yield "0-d", np.array(specials(dtype)[0])
    yield "0-d NaN-or-min", np.array(specials(dtype)[-1])
    yield "2-D C", m2
    yield "2-D F", np.asfortranarray(m2)
    yield "2-D T", m2.T
    yield "2-D [::2, ::-1]", m2[::2, ::-1]
    yield "2-D [:, ::3]", m2[:, ::3]
    yield "2-D [::-1, :]", m2[::-1, :]
    yield "stereo (n, 2)", mixed(dtype, 2 * 999).reshape(999, 2)
    yield "stereo (2, n) F", np.asfortranarray(mixed(dtype, 2 * 999).reshape(2, 999))
    yield "3-D C", m3
    yield "3-D transposed", m3.transpose(2, 0, 1)
    yield "3-D transposed sliced", m3.transpose(1, 2, 0)[::-1, 1:, ::2]
    yield "length-1 axes", mixed(dtype, 50).reshape(1, 50, 1)
    yield "broadcast (stride 0)", np.broadcast_to(v[:40, None], (40, 3))
    yield "10-D permuted", hi.transpose(RNG.permutation(10))
    yield "10-D permuted sliced", hi.transpose(RNG.permutation(10))[::-1, :, ::-1]
    shape64 = [1] * 64
    for i in (3, 17, 40, 63):
        shape64[i] = 2
    yield "64-D", mixed(dtype, 16).reshape(shape64).transpose(RNG.permutation(64))


# ---------------------------------------------------------------------------
# Checks


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed.append(what)


def check_case(lib, res, label, a, out, want_peak=True):
    want, want_peak_value = reference(a)
    out[...] = 7.25  # sentinel, so unwritten elements show
    counted = []
    got_peak = call(lib, a, out, want_peak, counted=counted)
    res.check(same_bits(out, want), f"{label}: values")
    if want_peak:
        res.check(same_peak(got_peak, want_peak_value),
                  f"{label}: peak {got_peak!r} != {want_peak_value!r}")
        res.check(counted == [non_finite(want)],
                  f"{label}: non-finite count {counted} != {non_finite(want)}")
        # The count is optional: without it the pass gives the same peak.
        res.check(same_peak(call(lib, a, np.empty_like(out), want_peak), want_peak_value),
                  f"{label}: peak without the count")
    else:
        res.check(got_peak == 0.0, f"{label}: peak not requested but got {got_peak!r}")


def check_layouts(lib, res, dtype):
    for (name, a), (oname, make_out) in itertools.product(input_layouts(dtype), OUTS.items()):
        if a.ndim == 64 and oname == "strided":
            continue  # 2**64-sized parent buffer; the 64-D case runs with the others
        label = f"{dtype.__name__} {name} -> out {oname}"
        check_case(lib, res, label, a, make_out(a))
    a = mixed(dtype, 333)
    check_case(lib, res, f"{dtype.__name__} want_peak=False", a, out_c(a), want_peak=False)


def check_exhaustive_int16(lib, res):
    a = np.arange(-32768, 32768, dtype=np.int16)
    check_case(lib, res, "int16 every value", a, out_c(a))
    check_case(lib, res, "int16 every value shuffled", RNG.permutation(a), out_c(a))


def check_positions(lib, res, dtype):
    """The deciding value (NaN, peak, clamp) at every position of short runs.

    Covers each SIMD lane, the unrolled body and the scalar tail.
    """
    if dtype == np.int16:
        marks = np.array([-32768, 32767, 328], dtype=np.int16)
    elif dtype == np.float32:
        marks = np.concatenate([np.array([np.nan, np.inf, -np.inf, 100.0], np.float32),
                                f32_bits(0xFF800001)])
    else:
        marks = np.concatenate([np.array([np.nan, 1.5, -1.5, -np.inf], np.float64),
                                f64_bits(0xFFF0000000000001)])
    for n in range(1, 70):
        base = finite(dtype, n)
        if dtype != np.int16:
            base *= 0.1  # keep the floats well inside [-1, 1]
        else:
            base //= 4
        for mark in marks:
            bad = []
            for p in range(n):
                a = base.copy()
                a[p] = mark
                want, want_pk = reference(a)
                out = np.full(n, 7.25)
                counted = []
                got_pk = call(lib, a, out, counted=counted)
                if not (same_bits(out, want) and same_peak(got_pk, want_pk)
                        and counted == [non_finite(want)]):
                    bad.append(p)
            res.check(not bad, f"{dtype.__name__} n={n} value {mark!r} at positions {bad}")


def check_empty(lib, res):
    for dtype, shape in itertools.product((np.int16, np.float32, np.float64),
                                          [(0,), (3, 0, 4), (0, 5), (2, 0)]):
        a = np.zeros(shape, dtype)
        out = np.zeros(shape)
        counted = []
        peak = call(lib, a, out, counted=counted)
        res.check(same_bits(np.float64(peak), np.float64(0.0)) and counted == [0],
                  f"{dtype.__name__} empty {shape}: peak {peak!r}, non-finite {counted}")


def check_below(lib, res, dtype):
    """peak_below against `peak < threshold` of the reference peak."""
    name = dtype.__name__
    for source in (mixed, quiet):
        for label, a in input_layouts(dtype, source):
            _, peak = reference(a)
            for t in (0.01, 0.5, 1.0, 1e-300):
                res.check(below(lib, a, t) == bool(peak < t),
                          f"{name} {source.__name__} {label}: below {t} (peak {peak!r})")
    # One sample at or around the gate anywhere in a quiet chunk, also past
    # the first block and in the scalar tail.
    for n, mark in itertools.product((1, 7, 16, 17, 33, 255, 256, 257, 1000, 9600),
                                     gate_marks(dtype)):
        for pos in sorted({0, n // 2, n - 1}):
            a = quiet(dtype, n)
            a[pos] = mark
            _, peak = reference(a)
            res.check(below(lib, a, 0.01) == bool(peak < 0.01),
                      f"{name} n={n} value {mark!r} at {pos}: below 0.01 (peak {peak!r})")
    for shape in [(0,), (3, 0)]:
        res.check(below(lib, np.zeros(shape, dtype), 0.01), f"{name} empty {shape}: not below")
    a = np.zeros(8, dtype)
    for t in (0.0, -0.01, 1.5, float("nan"), float("inf")):
        res.check(not below(lib, a, t), f"{name} threshold {t}: below")


def check_invalid(lib, res):
    """Bad arguments write nothing and return NaN."""
    a = np.arange(8, dtype=np.int16)
    cases = {
        "ndim 65": dict(ndim=65, shape=[1] * 65),
        "ndim -1": dict(ndim=-1),
        "negative length": dict(shape=[-8]),
        "unknown element type": dict(elem=3),
    }
    for name, kw in cases.items():
        out = np.full(8, 7.25)
        if "shape" in kw or "ndim" in kw:
            # strides arrays must be long enough for the ndim claimed
            kw.setdefault("shape", [8])
        peak = lib.ak_convert(
            kw.get("elem", 0), a.ctypes.data, intp_array([2] * 65), out.ctypes.data,
            intp_array([8] * 65), intp_array(kw["shape"]) if "shape" in kw else intp_array([8]),
            kw.get("ndim", 1), 1, None)
        res.check(np.isnan(peak) and np.all(out == 7.25), f"invalid {name}: {peak!r}")


def run_checks(lib, variant):
    res = Results()
    check_exhaustive_int16(lib, res)
    for dtype in (np.int16, np.float32, np.float64):
        check_layouts(lib, res, dtype)
        check_positions(lib, res, dtype)
        check_below(lib, res, dtype)
    check_empty(lib, res)
    check_invalid(lib, res)
    for what in res.failed[:40]:
        print(f"  FAIL [{variant}] {what}")
    print(f"{variant}: {res.passed} passed, {len(res.failed)} failed")
    return res


# ---------------------------------------------------------------------------
# Rough timings (median of many runs; informative, not a pass/fail check)


def median_time(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter_ns()
        fn()
        times.append(time.perf_counter_ns() - t0)
    return float(np.median(times))


def bench(lib):
    scale = 2.0 ** -15
    cases = [(np.int16, 160, 5000), (np.int16, 9600, 3000), (np.int16, 960_000, 200),
             (np.int16, 9_600_000, 30), (np.float32, 9600, 3000), (np.float64, 9600, 3000)]
    print("\ntimings, median ns per call (ratio > 1: kernel faster)")
    print(f"{'case':>16} {'numpy full':>11} {'np astype':>10} {'ctypes':>10} {'kernel':>10}"
          f" {'full/ctypes':>11} {'full/kernel':>11} {'kernel/astype':>13}")
    for dtype, n, reps in cases:
        a = mixed(dtype, n)
        a[np.isnan(a)] = 0
        elem = ELEM[np.dtype(dtype)]
        if dtype == np.int16:
            def full():
                x = a.astype(np.float64) * scale
                return np.max(np.abs(x))
        elif dtype == np.float32:
            def full():
                x = a.astype(np.float64)
                return np.max(np.abs(x))
        else:
            def full():
                x = np.clip(a, -1.0, 1.0)
                return np.max(np.abs(x))

        def astype():
            return a.astype(np.float64)

        src = a.ctypes.data
        ss, shp = intp_array(a.strides), intp_array(a.shape)
        ds = intp_array((8,))
        conv = lib.ak_convert

        def ours():
            out = np.empty(n)
            return conv(elem, src, ss, out.ctypes.data, ds, shp, 1, 1, None)

        t_full = median_time(full, reps)
        t_ast = median_time(astype, reps)
        t_ours = median_time(ours, reps)
        dst = np.empty(n)
        ns = (ctypes.c_double * reps)()
        lib.ak_time(elem, src, dst.ctypes.data, n, 1, reps, ns)
        t_kern = float(np.median(np.frombuffer(ns, dtype=np.float64)))
        name = f"{np.dtype(dtype).name} {n}"
        print(f"{name:>16} {t_full:11.0f} {t_ast:10.0f} {t_ours:10.0f} {t_kern:10.0f}"
              f" {t_full / t_ours:11.2f} {t_full / t_kern:11.2f} {t_kern / t_ast:13.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cxx", default=os.environ.get("CXX", "g++"),
                    help="C++ compiler to build the kernel with (default: $CXX, else g++)")
    ap.add_argument("--require-avx2", action="store_true",
                    help="fail when the processor has no AVX2 (so only one set was checked)")
    ap.add_argument("--bench", action="store_true", help="also print rough timings")
    args = ap.parse_args()
    for tool in (args.cxx, "cmake"):
        if shutil.which(tool) is None:
            print(f"{tool} not found")
            return 2
    tmp = tempfile.mkdtemp(prefix="audio_kernel_check_")
    try:
        lib = build(tmp, args.cxx)
        failed = 0
        # The baseline loops, then the best the processor has.
        lib.ak_use_loops(0)
        failed += len(run_checks(lib, f"{args.cxx} baseline").failed)
        if lib.ak_use_loops(1):
            failed += len(run_checks(lib, f"{args.cxx} avx2").failed)
        else:
            print(f"{args.cxx} avx2: not checked, the processor has no AVX2")
            failed += args.require_avx2
        if args.bench:
            bench(lib)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
