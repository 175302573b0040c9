// Python side of the streaming recognizer's audio handling (see audio_py.h).
#include "audio/audio_py.h"

#include "audio/audio_kernel.h"
#include "core/constants.h"
#include "binding/support.h"

// The only user of NumPy's C API: its function table is private to this file
// and filled by remember_numpy.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

namespace drevant {

namespace {

// ---------------------------------------------------------------------------
// NumPy as the exec step imported it, for the fast path.
//
// The fast path applies only while the module's `np` is still this module:
// a host that rebinds `np` gets its own object's behaviour through the
// NumPy path below. The fast path reads exact ndarrays through NumPy's C API
// and makes its results with it; it stays off when that API cannot be
// imported or the module's `np` is not the NumPy it belongs to.

// The audio side's process-wide state, constant-initialised (all zero)
// before any code runs and never released: the NumPy module imported at exec
// time (strong), while the fast path is on; null while it is off.
struct AudioState {
    PyObject *numpy;
};

constinit AudioState g_audio{};

static_assert(sizeof(npy_short) == 2 && sizeof(npy_float) == 4 && sizeof(npy_double) == 8,
              "NumPy's int16, float32 and float64 are short, float and double");
static_assert(std::is_same_v<npy_intp, std::ptrdiff_t>,
              "array shapes and strides are handed to the kernel as they are");
static_assert(NPY_MAXDIMS <= audio_kernel::kMaxDims, "the kernel takes every array NumPy makes");

// The environment variable that forces a set of the audio kernel's loops.
constexpr const char *kLoopsVariable = "DREVANT_AUDIO_LOOPS";

// Passes over at least this many samples run without the interpreter lock.
constexpr Py_ssize_t kReleaseLockAt = Py_ssize_t{1} << 15;

// An array on the fast path: its element type and layout, copied out of it
// so that the conversion does not depend on the array object's own fields.
struct Samples {
    PyArrayObject *array = nullptr;  // borrowed from the caller
    audio_kernel::Elem elem{};
    int ndim = 0;
    Py_ssize_t count = 1;
    const char *data = nullptr;
    npy_intp shape[audio_kernel::kMaxDims];
    npy_intp strides[audio_kernel::kMaxDims];
};

// 1: `audio` takes the fast path (exactly an ndarray of native int16, float32
// or float64 samples with at least one dimension, while the module's `np` is
// NumPy), described in `s`; 0: it goes through NumPy; -1: error.
int fast_samples(PyObject *globals, PyObject *audio, Samples &s) {
    PyObject *const numpy = g_audio.numpy;
    if (numpy == nullptr || !PyArray_CheckExact(audio)) {
        return 0;
    }
    Ref current = global(globals, N.np);
    if (!current) {
        return -1;
    }
    if (current.get() != numpy) {
        return 0;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(audio);
    const int ndim = PyArray_NDIM(array);
    if (ndim < 1 || PyArray_ISBYTESWAPPED(array)) {
        return 0;  // 0-d, or not equal to the native types
    }
    // `dtype == np.int16` and so on hold for exactly these native types.
    switch (PyArray_TYPE(array)) {
    case NPY_SHORT: s.elem = audio_kernel::Elem::I16; break;
    case NPY_FLOAT: s.elem = audio_kernel::Elem::F32; break;
    case NPY_DOUBLE: s.elem = audio_kernel::Elem::F64; break;
    default: return 0;
    }
    s.array = array;
    s.ndim = ndim;
    s.data = PyArray_BYTES(array);
    const npy_intp *dims = PyArray_DIMS(array);
    const npy_intp *strides = PyArray_STRIDES(array);
    Py_ssize_t count = 1;
    for (int i = 0; i < ndim; ++i) {
        s.shape[i] = dims[i];
        s.strides[i] = strides[i];
        count *= dims[i];
    }
    s.count = count;
    return 1;
}

// Runs `pass` (a kernel call over the samples), without the interpreter
// lock when the samples are many.
template <class Pass>
auto over_samples(const Samples &s, Pass &&pass) {
    if (s.count < kReleaseLockAt) {
        return pass();
    }
    // The caller's reference keeps the array alive; this one makes it count
    // as referenced (NumPy refuses to resize it) while the lock is released.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(s.array));
    decltype(pass()) result{};
    Py_BEGIN_ALLOW_THREADS
    result = pass();
    Py_END_ALLOW_THREADS
    return result;
}

// Converts the samples into `out`, a new float64 array made for them whose
// strides are `out_strides` (in the samples' own axis order).
void convert_into(const Samples &s, PyArrayObject *out, const npy_intp *out_strides) {
    char *dst = PyArray_BYTES(out);
    over_samples(s, [&] {
        return audio_kernel::convert(s.elem, s.data, s.strides, dst, out_strides, s.shape, s.ndim,
                                     false);
    });
}

// Whether the silence gate drops the samples: their converted peak is below
// the threshold (NaN is not), decided on the samples themselves.
bool quiet(const Samples &s) {
    return over_samples(s, [&] {
        return audio_kernel::peak_below(s.elem, s.data, s.strides, s.shape, s.ndim, kSilence);
    });
}

// A new float64 array laid out as NumPy's ufunc machinery lays out the
// result of `np.clip(a, ...)`: its iterator orders the axes by the input's
// strides but leaves an axis that repeats one element (stride 0) in its C
// place, and gives length-1 axes the strides of that order.
Ref new_like_ufunc(PyArrayObject *array) {
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (f64 == nullptr) {
        return {};
    }
    PyArrayObject *ops[2] = {array, nullptr};
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY,
                              NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE | NPY_ITER_NO_SUBTYPE};
    PyArray_Descr *dtypes[2] = {nullptr, f64};
    NpyIter *iter = NpyIter_MultiNew(2, ops, NPY_ITER_ZEROSIZE_OK | NPY_ITER_REFS_OK, NPY_KEEPORDER,
                                     NPY_NO_CASTING, op_flags, dtypes);
    Py_DECREF(f64);
    if (iter == nullptr) {
        return {};
    }
    Ref out = Ref::borrow(reinterpret_cast<PyObject *>(NpyIter_GetOperandArray(iter)[1]));
    if (NpyIter_Deallocate(iter) != NPY_SUCCEED) {
        return {};
    }
    return out;
}

// The samples converted into a new float64 array laid out as the recipe's
// result: `astype` keeps the source's memory order, `clip` (float64) takes
// the ufunc's order, which differs only for arrays that are not contiguous.
Ref convert_like(const Samples &s) {
    Ref out;
    if (s.elem == audio_kernel::Elem::F64 && !PyArray_IS_C_CONTIGUOUS(s.array) &&
        !PyArray_IS_F_CONTIGUOUS(s.array)) {
        out = new_like_ufunc(s.array);
    } else {
        PyArray_Descr *f64 = PyArray_DescrFromType(NPY_DOUBLE);
        if (f64 == nullptr) {
            return {};
        }
        // Steals the descriptor, also on failure.
        out = Ref::steal(PyArray_NewLikeArray(s.array, NPY_KEEPORDER, f64, 0));
    }
    if (!out) {
        return {};
    }
    auto *o = reinterpret_cast<PyArrayObject *>(out.get());
    convert_into(s, o, PyArray_STRIDES(o));
    return out;
}

// Byte strides of a contiguous float64 array of the samples' shape, laid out
// in row-major order: where flattening puts each element.
void row_major_strides(const Samples &s, npy_intp (&strides)[audio_kernel::kMaxDims]) {
    npy_intp step = sizeof(double);
    for (int i = s.ndim - 1; i >= 0; --i) {
        strides[i] = step;
        step *= s.shape[i];
    }
}

// The ValueError for a chunk with `count` samples that are NaN or infinite
// (a Python int), raised before the engine sees it.
void refuse_non_finite(PyObject *count) {
    PyErr_Format(PyExc_ValueError,
                 "audio chunk holds %S NaN or infinite samples; it was not sent to the engine "
                 "and the stream is unchanged",
                 count);
}

// The samples converted into a new one-dimensional float64 array in
// row-major order of the source, counting the converted values that are not
// finite in the same pass; ValueError when there are any.
Ref convert_flat(const Samples &s) {
    npy_intp count = s.count;
    Ref out = Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE));
    if (!out) {
        return {};
    }
    npy_intp row_major[audio_kernel::kMaxDims];
    row_major_strides(s, row_major);
    char *dst = PyArray_BYTES(reinterpret_cast<PyArrayObject *>(out.get()));
    // int16 samples are always finite: they need no count.
    const bool counted = s.elem != audio_kernel::Elem::I16;
    const std::ptrdiff_t non_finite = over_samples(s, [&] {
        std::ptrdiff_t n = 0;
        audio_kernel::convert(s.elem, s.data, s.strides, dst, row_major, s.shape, s.ndim, counted,
                              &n);
        return n;
    });
    if (non_finite > 0) {
        Ref shown = Ref::steal(PyLong_FromSsize_t(non_finite));
        if (shown) {
            refuse_non_finite(shown.get());
        }
        return {};
    }
    return out;
}

// The chunk for the engine: the samples converted into a new one-dimensional
// float64 array, unless the silence gate drops them (a chunk that is not
// final with a peak below the threshold), which it decides before anything
// is converted or allocated, or unless they are not all finite (a NaN is
// never below the threshold). Null with an error set, or null without one
// when the chunk is dropped.
Ref gated_flat(const Samples &s, bool is_final) {
    if (!is_final && quiet(s)) {
        return {};
    }
    return convert_flat(s);
}

// ---------------------------------------------------------------------------
// The NumPy path: the recipe step by step through the module's `np`.

// The module's `np`, read now, and one of its attributes.
Ref np_attr(PyObject *globals, PyObject *name) {
    Ref np = global(globals, N.np);
    return np ? getattr(np.get(), name) : Ref();
}

// `value <op> bound` (e.g. `peak < 0.01`), as a Python `if` tests it: 1, 0,
// or -1 on error.
int compares(PyObject *value, PyObject *bound, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(value, bound, op));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// `dtype == np.<name>`, as a Python `if` tests it: 1, 0, or -1 on error.
int dtype_is(PyObject *globals, PyObject *dtype, PyObject *name) {
    Ref type = np_attr(globals, name);
    return type ? compares(dtype, type.get(), Py_EQ) : -1;
}

Ref normalize_with_numpy(PyObject *globals, PyObject *audio) {
    Ref dtype = getattr(audio, N.dtype);
    if (!dtype) {
        return {};
    }
    int is = dtype_is(globals, dtype.get(), N.int16);
    if (is < 0) {
        return {};
    }
    if (is) {
        Ref f64 = np_attr(globals, N.float64);
        Ref wide = f64 ? call_method(audio, N.astype, f64.get()) : Ref();
        return wide ? Ref::steal(PyNumber_Multiply(wide.get(), K.int16_scale)) : Ref();
    }
    if ((is = dtype_is(globals, dtype.get(), N.float32)) < 0) {
        return {};
    }
    if (!is) {
        if ((is = dtype_is(globals, dtype.get(), N.float64)) < 0) {
            return {};
        }
        if (is) {
            Ref clip = np_attr(globals, N.clip);
            return clip ? call(clip.get(), audio, K.minus_one, K.one) : Ref();
        }
    }
    // float32 and every other element type: converted only.
    Ref f64 = np_attr(globals, N.float64);
    return f64 ? call_method(audio, N.astype, f64.get()) : Ref();
}

// `np.isfinite(value)`, as a Python `if` tests it: 1, 0, or -1 on error.
int finite(PyObject *globals, PyObject *value) {
    Ref isfinite = np_attr(globals, N.isfinite);
    Ref r = isfinite ? call(isfinite.get(), value) : Ref();
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Whether the samples of x are all finite: 1, or 0 with the ValueError set
// (its count x.size - np.count_nonzero(np.isfinite(x))), or -1 on error.
int all_finite(PyObject *globals, PyObject *x) {
    Ref isfinite = np_attr(globals, N.isfinite);
    Ref count_nonzero = isfinite ? np_attr(globals, N.count_nonzero) : Ref();
    Ref flags = count_nonzero ? call(isfinite.get(), x) : Ref();
    Ref good = flags ? call(count_nonzero.get(), flags.get()) : Ref();
    Ref size = good ? getattr(flags.get(), N.size) : Ref();
    Ref bad = size ? Ref::steal(PyNumber_Subtract(size.get(), good.get())) : Ref();
    const int any = bad ? PyObject_IsTrue(bad.get()) : -1;
    if (any != 1) {
        return any < 0 ? -1 : 1;
    }
    refuse_non_finite(bad.get());
    return 0;
}

// Whether x holds float or complex samples (its dtype's kind is "f" or
// "c"), the only ones the finiteness check is for: 1, 0 (anything else,
// also what has no dtype), or -1 on error.
int float_samples(PyObject *x) {
    Ref dtype = getattr(x, N.dtype);
    Ref kind = dtype ? getattr(dtype.get(), N.kind) : Ref();
    if (!kind) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (!PyUnicode_Check(kind.get())) {
        return 0;
    }
    return PyUnicode_CompareWithASCIIString(kind.get(), "f") == 0 ||
           PyUnicode_CompareWithASCIIString(kind.get(), "c") == 0;
}

// Whether the peak np.max(np.abs(x)) was taken over every sample of x, so
// that a finite peak means finite samples: x is exactly an ndarray (the
// peak of a masked array skips what it masks).
bool peak_reads_every_sample(PyObject *x) {
    return g_audio.numpy != nullptr && PyArray_CheckExact(x);
}

// Flattening, the silence gate and the finiteness check on whatever the
// normaliser returned, the first two as the Python recipe does them: 1 with
// the chunk in `chunk`, 0 when the gate drops it, -1 on error (the
// ValueError of float or complex samples that are not all finite included;
// samples of any other kind are not checked).
int flatten_and_gate(PyObject *globals, Ref x, bool is_final, Ref &chunk) {
    Ref ndim = getattr(x.get(), N.ndim);
    if (!ndim) {
        return -1;
    }
    const int multi = compares(ndim.get(), K.int_one, Py_GT);
    if (multi < 0) {
        return -1;
    }
    if (multi) {
        x = call_method(x.get(), N.flatten);
        if (!x) {
            return -1;
        }
    }
    Ref peak;
    if (!is_final) {
        // An empty chunk is silence; anything without a size goes on to the peak.
        Ref size = getattr(x.get(), N.size);
        if (size) {
            const int empty = compares(size.get(), K.int_zero, Py_EQ);
            if (empty != 0) {
                return empty < 0 ? -1 : 0;
            }
        } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
        } else {
            return -1;
        }
        Ref max = np_attr(globals, N.max);
        Ref abs = max ? np_attr(globals, N.abs) : Ref();
        Ref magnitudes = abs ? call(abs.get(), x.get()) : Ref();
        peak = magnitudes ? call(max.get(), magnitudes.get()) : Ref();
        if (!peak) {
            return -1;
        }
        const int quiet = compares(peak.get(), K.silence, Py_LT);
        if (quiet != 0) {
            return quiet < 0 ? -1 : 0;
        }
    }
    const int floats = float_samples(x.get());
    if (floats <= 0) {
        if (floats < 0) {
            return -1;
        }
        chunk = std::move(x);
        return 1;
    }
    if (peak && peak_reads_every_sample(x.get())) {
        // A finite peak: every sample is finite.
        const int ok = finite(globals, peak.get());
        if (ok < 0) {
            return -1;
        }
        if (ok) {
            chunk = std::move(x);
            return 1;
        }
    }
    const int ok = all_finite(globals, x.get());
    if (ok <= 0) {
        return -1;
    }
    chunk = std::move(x);
    return 1;
}

// ---------------------------------------------------------------------------
// The exec step.

// The audio kernel's loops: the best set the processor has, or the one that
// DREVANT_AUDIO_LOOPS names, which is then logged at debug level.
bool use_loops(PyObject *globals) {
    const char *asked = std::getenv(kLoopsVariable);
    if (asked == nullptr || *asked == '\0') {
        audio_kernel::use_loops();
        return true;
    }
    const std::string_view name(asked);
    audio_kernel::Isa most;
    if (name == "baseline") {
        most = audio_kernel::Isa::Baseline;
    } else if (name == "avx2") {
        most = audio_kernel::Isa::Avx2;
    } else {
        PyErr_Format(PyExc_ImportError, "%s must be 'baseline' or 'avx2', not '%s'", kLoopsVariable,
                     asked);
        return false;
    }
    if (audio_kernel::use_loops(most) != most) {
        PyErr_Format(PyExc_ImportError, "%s=%s: the processor has no %s loops", kLoopsVariable,
                     asked, asked);
        return false;
    }
    return log(globals, N.debug, Ref::steal(PyUnicode_FromFormat("Audio kernel loops: %s", asked)));
}

bool remember_numpy(PyObject *globals) {
    // The fast path stays off (every array goes through `np`) when NumPy's
    // C API cannot be imported, or when `np` is not the NumPy of that API.
    Py_CLEAR(g_audio.numpy);
    Ref module = global(globals, N.np);
    if (!module) {
        return false;
    }
    if (_import_array() < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    Ref ndarray = getattr(module.get(), N.ndarray);
    if (!ndarray) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (ndarray.get() == reinterpret_cast<PyObject *>(&PyArray_Type)) {
        g_audio.numpy = module.release();
    }
    return true;
}

}  // namespace

namespace audio_py {

Ref normalize(PyObject *globals, PyObject *audio) {
    Samples s;
    const int fast = fast_samples(globals, audio, s);
    if (fast < 0) {
        return {};
    }
    return fast ? convert_like(s) : normalize_with_numpy(globals, audio);
}

int prepare_chunk(PyObject *globals, PyObject *own_globals, PyObject *other, PyObject *audio,
                  bool is_final, Ref &chunk) {
    if (own_globals != nullptr) {
        // One pass at most: the gate reads the samples themselves, and a chunk
        // it lets through is converted straight into the one-dimensional chunk.
        Samples s;
        const int fast = fast_samples(globals, audio, s);
        if (fast < 0) {
            return -1;
        }
        if (fast) {
            Ref out = gated_flat(s, is_final);
            if (!out) {
                return PyErr_Occurred() ? -1 : 0;
            }
            chunk = std::move(out);
            return 1;
        }
    }

    // The module's own function runs its own body (off the fast path, which
    // was tried above: NumPy's recipe); anything else is called.
    Ref x = own_globals != nullptr ? normalize_with_numpy(own_globals, audio) : call(other, audio);
    if (!x) {
        return -1;
    }
    return flatten_and_gate(globals, std::move(x), is_final, chunk);
}

bool exec(PyObject *globals) { return use_loops(globals) && remember_numpy(globals); }

}  // namespace audio_py
}  // namespace drevant
