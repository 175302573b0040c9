// ParaformerStreamASR: the streaming recognizer.
#include "audio_kernel.h"
#include "classes.h"
#include "support.h"

// The only user of NumPy's C API: its function table is private to this file
// and filled by remember_numpy.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace drevant {

namespace {

// ---------------------------------------------------------------------------
// Set-up and model acquisition.

// self._get_or_create_model(self.model_name, self.revision, self.device,
// self.model_path), looked up through the instance.
Ref acquire_configured(PyObject *self) {
    Ref acquire = getattr(self, N._get_or_create_model);
    Ref name = acquire ? getattr(self, N.model_name) : Ref();
    Ref revision = name ? getattr(self, N.revision) : Ref();
    Ref device = revision ? getattr(self, N.device) : Ref();
    Ref path = device ? getattr(self, N.model_path) : Ref();
    if (!path) {
        return {};
    }
    return call(acquire.get(), {name.get(), revision.get(), device.get(), path.get()});
}

PyObject *stream_init(const Call &c) {
    PyObject *self = c[0];
    if (!init_base(c, c[1], c[3], c[4], nullptr, c[9])) {
        return nullptr;
    }

    Ref hotwords = Ref::steal(PyUnicode_Split(c[8], nullptr, -1));
    Ref cache = Ref::steal(PyDict_New());
    if (!hotwords || !cache) {
        return nullptr;
    }
    if (!setattr(self, N.chunk_size, c[5]) || !setattr(self, N.encoder_chunk_look_back, c[6]) ||
        !setattr(self, N.decoder_chunk_look_back, c[7]) ||
        !setattr(self, N.hotwords, hotwords.get()) || !setattr(self, N.language, c[9]) ||
        !setattr(self, N.disable_update, c[10]) || !setattr(self, N.model_path, c[2]) ||
        !setattr(self, N.cache, cache.get())) {
        return nullptr;
    }

    // The engine model of the configured name, revision, device and path.
    Ref model = acquire_configured(self);
    if (!model || !setattr(self, N.model, model.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Logs, constructs the engine model and stores it in cls._model_cache under
// key. Runs with the class lock held.
bool construct_engine_model(PyObject *cls, PyObject *globals, PyObject *key, PyObject *actual,
                            PyObject *revision, PyObject *device) {
    if (!log(globals, N.info,
             Ref::steal(PyUnicode_FromFormat("Creating new FunASR model: %U on %U", actual,
                                             device)))) {
        return false;
    }
    Ref engine = global(globals, N.AutoModel);
    if (!engine) {
        return false;
    }
    static PyObject *kw =
        kwnames({"model", "model_revision", "device", "disable_update", "log_level"});
    static PyObject *info = PyUnicode_InternFromString("info");
    if (!kw || !info) {
        return false;
    }
    Ref model = call(engine.get(), {actual, revision, device, Py_True, info}, kw);
    if (!model) {
        return false;
    }
    Ref store = getattr(cls, N._model_cache);
    if (!store || PyObject_SetItem(store.get(), key, model.get()) < 0) {
        return false;
    }
    return log(globals, N.info,
               Ref::steal(PyUnicode_FromFormat("FunASR model %U loaded on %U", actual, device)));
}

PyObject *stream_get_or_create_model(const Call &c) {
    PyObject *cls = c[0];
    PyObject *globals = c.globals();
    Ref model_name = or_default(c[1], "paraformer-zh-streaming");
    Ref revision = or_default(c[2], "v2.0.4");
    Ref device = or_default(c[3], "cpu");
    if (!model_name || !revision || !device) {
        return nullptr;
    }
    PyObject *actual = effective(c[4], model_name.get());
    Ref key = Ref::steal(PyUnicode_FromFormat("%U_%U_%U", actual, revision.get(), device.get()));
    if (!key) {
        return nullptr;
    }
    return acquire_cached(cls, key.get(), [&] {
               return construct_engine_model(cls, globals, key.get(), actual, revision.get(),
                                             device.get());
           })
        .release();
}

PyObject *stream_load(const Call &c) {
    PyObject *self = c[0];
    Ref model = getattr(self, N.model);
    if (!model) {
        return nullptr;
    }
    if (model.get() == Py_None) {
        model = acquire_configured(self);
        if (!model || !setattr(self, N.model, model.get())) {
            return nullptr;
        }
    }
    if (!setattr(self, N._is_loaded, Py_True)) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *stream_is_loaded(const Call &c) {
    Ref model = getattr(c[0], N.model);
    if (!model) {
        return nullptr;
    }
    return PyBool_FromLong(model.get() != Py_None);
}

// ---------------------------------------------------------------------------
// NumPy as the exec step imported it, for the audio fast path.
//
// The fast path applies only while the module's `np` is still this module:
// a host that rebinds `np` gets its own object's behaviour through the
// NumPy path below. The fast path reads exact ndarrays through NumPy's C API
// and makes its results with it; it stays off when that API cannot be
// imported or the module's `np` is not the NumPy it belongs to.

struct NumPy {
    Ref module;  // the NumPy module, while the fast path is on
};

NumPy &numpy() {
    static NumPy *const held = new NumPy;  // never destroyed: outlives the interpreter
    return *held;
}

static_assert(sizeof(npy_short) == 2 && sizeof(npy_float) == 4 && sizeof(npy_double) == 8,
              "NumPy's int16, float32 and float64 are short, float and double");
static_assert(std::is_same_v<npy_intp, std::ptrdiff_t>,
              "array shapes and strides are handed to the kernel as they are");
static_assert(NPY_MAXDIMS <= audio::kMaxDims, "the kernel takes every array NumPy makes");

// Conversions of at least this many samples run without the interpreter lock.
constexpr Py_ssize_t kReleaseLockAt = Py_ssize_t{1} << 15;

constexpr double kSilence = 0.01;

// An array on the fast path: its element type and layout, copied out of it
// so that the conversion does not depend on the array object's own fields.
struct Samples {
    PyArrayObject *array = nullptr;  // borrowed from the caller
    audio::Elem elem{};
    int ndim = 0;
    Py_ssize_t count = 1;
    const char *data = nullptr;
    npy_intp shape[audio::kMaxDims];
    npy_intp strides[audio::kMaxDims];
};

// 1: `audio` takes the fast path (exactly an ndarray of native int16, float32
// or float64 samples with at least one dimension, while the module's `np` is
// NumPy), described in `s`; 0: it goes through NumPy; -1: error.
int fast_samples(PyObject *globals, PyObject *audio, Samples &s) {
    const NumPy &np = numpy();
    if (!np.module || !PyArray_CheckExact(audio)) {
        return 0;
    }
    Ref current = global(globals, N.np);
    if (!current) {
        return -1;
    }
    if (current.get() != np.module.get()) {
        return 0;
    }
    auto *array = reinterpret_cast<PyArrayObject *>(audio);
    const int ndim = PyArray_NDIM(array);
    if (ndim < 1 || PyArray_ISBYTESWAPPED(array)) {
        return 0;  // 0-d, or not equal to the native types
    }
    // `dtype == np.int16` and so on hold for exactly these native types.
    switch (PyArray_TYPE(array)) {
        case NPY_SHORT:
            s.elem = audio::Elem::I16;
            break;
        case NPY_FLOAT:
            s.elem = audio::Elem::F32;
            break;
        case NPY_DOUBLE:
            s.elem = audio::Elem::F64;
            break;
        default:
            return 0;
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

// Converts the samples into `out`, a new float64 array made for them whose
// strides are `out_strides` (in the samples' own axis order); returns the
// peak when asked for, else 0.0.
double convert_into(const Samples &s, PyArrayObject *out, const npy_intp *out_strides,
                    bool want_peak) {
    char *dst = PyArray_BYTES(out);
    if (s.count < kReleaseLockAt) {
        return audio::convert(s.elem, s.data, s.strides, dst, out_strides, s.shape, s.ndim,
                              want_peak);
    }
    // The caller's reference keeps the array alive; this one makes it count
    // as referenced (NumPy refuses to resize it) while the lock is released.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(s.array));
    double peak = 0.0;
    Py_BEGIN_ALLOW_THREADS
    peak = audio::convert(s.elem, s.data, s.strides, dst, out_strides, s.shape, s.ndim,
                          want_peak);
    Py_END_ALLOW_THREADS
    return peak;
}

// The samples converted into a new float64 array laid out as
// `audio.astype(np.float64)` lays out its result.
Ref convert_like(const Samples &s) {
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_DOUBLE);
    if (f64 == nullptr) {
        return {};
    }
    // Steals the descriptor, also on failure.
    Ref out = Ref::steal(PyArray_NewLikeArray(s.array, NPY_KEEPORDER, f64, 0));
    if (!out) {
        return {};
    }
    auto *o = reinterpret_cast<PyArrayObject *>(out.get());
    convert_into(s, o, PyArray_STRIDES(o), false);
    return out;
}

// Byte strides of a contiguous float64 array of the samples' shape, laid out
// in row-major order: where flattening puts each element.
void row_major_strides(const Samples &s, npy_intp (&strides)[audio::kMaxDims]) {
    npy_intp step = sizeof(double);
    for (int i = s.ndim - 1; i >= 0; --i) {
        strides[i] = step;
        step *= s.shape[i];
    }
}

// The samples converted into a new one-dimensional float64 array in
// row-major order of the source, with their peak when asked for.
Ref convert_flat(const Samples &s, bool want_peak, double &peak) {
    npy_intp count = s.count;
    Ref out = Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE));
    if (!out) {
        return {};
    }
    npy_intp row_major[audio::kMaxDims];
    row_major_strides(s, row_major);
    peak = convert_into(s, reinterpret_cast<PyArrayObject *>(out.get()), row_major, want_peak);
    return out;
}

// Chunks of up to this many samples are converted on the stack first, so
// that one the silence gate drops costs no array.
constexpr Py_ssize_t kStackSamples = 512;

// The chunk for the engine: the samples converted into a new one-dimensional
// float64 array, unless the silence gate drops them (a chunk that is not
// final with a peak below 0.01; NaN is not below). Null with an error set, or
// null without one when the chunk is dropped.
Ref gated_flat(const Samples &s, bool is_final) {
    if (!is_final && s.count <= kStackSamples) {
        double buf[kStackSamples];
        npy_intp row_major[audio::kMaxDims];
        row_major_strides(s, row_major);
        const double peak = audio::convert(s.elem, s.data, s.strides,
                                           reinterpret_cast<char *>(buf), row_major, s.shape,
                                           s.ndim, true);
        if (peak < kSilence) {
            return {};
        }
        npy_intp count = s.count;
        Ref out = Ref::steal(PyArray_SimpleNew(1, &count, NPY_DOUBLE));
        if (out) {
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())), buf,
                        sizeof(double) * static_cast<std::size_t>(s.count));
        }
        return out;
    }
    double peak = 0.0;
    Ref out = convert_flat(s, !is_final, peak);
    if (out && !is_final && peak < kSilence) {
        return {};
    }
    return out;
}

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

// The normalisation recipe, step by step through the module's `np`.
Ref normalize_with_numpy(PyObject *globals, PyObject *audio) {
    static PyObject *const scale = PyFloat_FromDouble(3.0517578125e-05);  // 2**-15
    static PyObject *const low = PyFloat_FromDouble(-1.0);
    static PyObject *const high = PyFloat_FromDouble(1.0);
    if (!scale || !low || !high) {
        return {};
    }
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
        Ref wide = f64 ? call_method(audio, N.astype, {f64.get()}) : Ref();
        return wide ? Ref::steal(PyNumber_Multiply(wide.get(), scale)) : Ref();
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
            return clip ? call(clip.get(), {audio, low, high}) : Ref();
        }
    }
    // float32 and every other element type: converted only.
    Ref f64 = np_attr(globals, N.float64);
    return f64 ? call_method(audio, N.astype, {f64.get()}) : Ref();
}

// _normalize_audio(audio): the fast path where it applies, else NumPy's.
Ref normalize(PyObject *globals, PyObject *audio) {
    Samples s;
    const int fast = fast_samples(globals, audio, s);
    if (fast < 0) {
        return {};
    }
    return fast ? convert_like(s) : normalize_with_numpy(globals, audio);
}

PyObject *stream_normalize_audio(const Call &c) { return normalize(c.globals(), c[1]).release(); }

// Declared with the class surface below.
extern const FuncSpec normalize_spec;
extern const FuncSpec generate_spec;

// When `obj` is the module's own `_normalize_audio`, its module namespace
// (borrowed), else null (also for null: no class in the MRO has the name).
PyObject *own_normalize(PyObject *obj) { return own_function_globals(obj, normalize_spec); }

// The value of the instance's `self.__dict__[name]`, as attribute lookup reads
// it: 1 with the value in `value`, 0 when the instance has no such entry (or
// no `__dict__`), -1 on error.
int instance_attribute(PyObject *self, PyObject *name, Ref &value) {
    const PyTypeObject *type = Py_TYPE(self);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) {
        return 0;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
        return -1;
    }
    PyObject *found = PyDict_GetItemWithError(dict.get(), name);  // borrowed
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    value = Ref::borrow(found);
    return 1;
}

// What `self._normalize_audio` finds. 1: the module's own function (bound to
// some instance), whose body `generate` may then run itself, with that
// function's module namespace in `own_globals`; 0: anything else, held in
// `normalizer` to be called as it is; -1: error.
//
// While the instance's type keeps the generic attribute lookup, the lookup is
// followed here step by step, so that the common case makes no bound method:
// the class attribute found through the type is the module's own function
// (a non-data descriptor), so an entry of the instance's `__dict__` comes
// first, else the function binds to the instance. Any other case takes
// ordinary attribute lookup.
int find_normalizer(PyObject *self, Ref &normalizer, Ref &own_globals) {
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject *own = own_normalize(_PyType_Lookup(type, N._normalize_audio));
        if (own != nullptr) {
            own_globals = Ref::borrow(own);  // before any Python code runs
            const int shadowed = instance_attribute(self, N._normalize_audio, normalizer);
            if (shadowed != 0) {
                own_globals.reset();
                return shadowed < 0 ? -1 : 0;
            }
            return 1;
        }
    }
    normalizer = getattr(self, N._normalize_audio);
    if (!normalizer) {
        return -1;
    }
    if (PyMethod_Check(normalizer.get())) {
        if (PyObject *own = own_normalize(PyMethod_GET_FUNCTION(normalizer.get()))) {
            own_globals = Ref::borrow(own);
            return 1;
        }
    }
    return 0;
}

// Steps 3 to 5 of generate, through whatever `_normalize_audio` the instance
// has: 1 with the chunk for the engine in `chunk`, 0 when the silence gate
// drops it, -1 on error.
int prepare_chunk(PyObject *globals, PyObject *self, PyObject *audio, bool is_final, Ref &chunk) {
    static PyObject *const threshold = PyFloat_FromDouble(kSilence);
    if (!threshold) {
        return -1;
    }
    Ref normalizer;
    Ref own_globals;
    const int own = find_normalizer(self, normalizer, own_globals);
    if (own < 0) {
        return -1;
    }
    if (own) {
        // One pass: convert straight into the one-dimensional chunk and take
        // the peak on the way (the gate only looks at chunks that are not final).
        Samples s;
        const int fast = fast_samples(globals, audio, s);
        if (fast < 0) {
            return -1;
        }
        if (fast) {
            if (s.count == 0 && !is_final) {
                return 0;
            }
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
    Ref x = own ? normalize_with_numpy(own_globals.get(), audio) : call(normalizer.get(), {audio});
    if (!x) {
        return -1;
    }
    Ref ndim = getattr(x.get(), N.ndim);
    if (!ndim) {
        return -1;
    }
    static PyObject *const one = PyLong_FromLong(1);
    const int multi = compares(ndim.get(), one, Py_GT);
    if (multi < 0) {
        return -1;
    }
    if (multi) {
        x = call_method(x.get(), N.flatten, {});
        if (!x) {
            return -1;
        }
    }
    if (!is_final) {
        // An empty chunk is silence; anything without a size goes on to the peak.
        Ref size = getattr(x.get(), N.size);
        if (size) {
            static PyObject *const zero = PyLong_FromLong(0);
            const int empty = compares(size.get(), zero, Py_EQ);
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
        Ref magnitudes = abs ? call(abs.get(), {x.get()}) : Ref();
        Ref peak = magnitudes ? call(max.get(), {magnitudes.get()}) : Ref();
        if (!peak) {
            return -1;
        }
        const int quiet = compares(peak.get(), threshold, Py_LT);
        if (quiet != 0) {
            return quiet < 0 ? -1 : 0;
        }
    }
    chunk = std::move(x);
    return 1;
}

// Steps 7 and 8 of generate: the engine call and its result.
Ref recognize(PyObject *self, PyObject *chunk, bool is_final, PyObject *language) {
    static PyObject *const kw =
        kwnames({"input", "cache", "is_final", "chunk_size", "encoder_chunk_look_back",
                 "decoder_chunk_look_back", "hotword", "language", "sentence_timestamp"});
    if (!kw) {
        return {};
    }
    Ref model = getattr(self, N.model);
    Ref generate = model ? getattr(model.get(), N.generate) : Ref();
    Ref cache = generate ? getattr(self, N.cache) : Ref();
    Ref chunk_size = cache ? getattr(self, N.chunk_size) : Ref();
    Ref encoder = chunk_size ? getattr(self, N.encoder_chunk_look_back) : Ref();
    Ref decoder = encoder ? getattr(self, N.decoder_chunk_look_back) : Ref();
    Ref hotwords = decoder ? getattr(self, N.hotwords) : Ref();
    if (!hotwords) {
        return {};
    }
    const int have_words = PyObject_IsTrue(hotwords.get());
    if (have_words < 0) {
        return {};
    }
    Ref lang = PyUnicode_GET_LENGTH(language) ? Ref::borrow(language) : getattr(self, N.language);
    if (!lang) {
        return {};
    }
    Ref result = call(generate.get(),
                      {chunk, cache.get(), is_final ? Py_True : Py_False, chunk_size.get(),
                       encoder.get(), decoder.get(), have_words ? hotwords.get() : N.empty,
                       lang.get(), Py_True},
                      kw);
    if (!result) {
        return {};
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) {
        return {};
    }
    if (!truth) {
        return Ref::steal(PyList_New(0));
    }
    if (!check_return(generate_spec, result.get())) {
        return {};
    }
    return result;
}

PyObject *stream_generate(const Call &c) {
    PyObject *self = c[0];
    PyObject *globals = c.globals();
    const bool is_final = c.flag(2);

    Ref model = getattr(self, N.model);
    if (!model) {
        return nullptr;
    }
    if (model.get() == Py_None) {
        if (!call_method(self, N.load, {})) {
            return nullptr;
        }
        model = getattr(self, N.model);
        if (!model) {
            return nullptr;
        }
        if (model.get() == Py_None) {
            if (!log(globals, N.error,
                     Ref::steal(PyUnicode_FromString("FunASR streaming model is not loaded")))) {
                return nullptr;
            }
            return PyList_New(0);
        }
    }

    Ref chunk;
    const int ready = prepare_chunk(globals, self, c[1], is_final, chunk);
    if (ready <= 0) {
        return ready < 0 ? nullptr : PyList_New(0);
    }

    Ref cache = getattr(self, N.cache);
    if (!cache) {
        return nullptr;
    }
    if (cache.get() == Py_None) {
        cache = Ref::steal(PyDict_New());
        if (!cache || !setattr(self, N.cache, cache.get())) {
            return nullptr;
        }
    }

    Ref result = recognize(self, chunk.get(), is_final, c[3]);
    if (!result) {
        return reraise_as_runtime(globals, "Error generating transcription: ",
                                  "FunASR识别失败: ");
    }
    return result.release();
}

PyObject *stream_stream_generate(const Call &c) {
    return call_method(c[0], N.generate, {c[1], c[2], c[3]}).release();
}

PyObject *stream_transcribe(const Call &c) {
    static PyObject *const kw = kwnames({"is_final", "language"});
    static PyObject *const first = PyLong_FromLong(0);
    if (!kw || !first) {
        return nullptr;
    }
    Ref result = call_method(c[0], N.generate, {c[1], Py_True, c[3]}, kw);
    if (!result) {
        return nullptr;
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth <= 0) {
        return truth < 0 ? nullptr : Py_NewRef(N.empty);
    }
    Ref item = Ref::steal(PyObject_GetItem(result.get(), first));
    if (!item) {
        return nullptr;
    }
    return call_method(item.get(), N.get, {N.text, N.empty}).release();
}

PyObject *stream_reset(const Call &c) {
    Ref cache = Ref::steal(PyDict_New());
    if (!cache || !setattr(c[0], N.cache, cache.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The class surface.

PyObject *default_chunk_size(PyObject *) { return Py_BuildValue("[iii]", 0, 10, 5); }

constexpr Param init_params[] = {
    {"self"},
    {"model", Kind::Str, "str", dstr("paraformer-zh-streaming")},
    {"model_path", Kind::Str, "str", dstr("")},
    {"revision", Kind::Str, "str", dstr("v2.0.4")},
    {"device", Kind::Str, "str", dstr("cpu")},
    {"chunk_size", Kind::List, "List[int]", dmake(default_chunk_size)},
    {"encoder_chunk_look_back", Kind::Int, "int", dint(4)},
    {"decoder_chunk_look_back", Kind::Int, "int", dint(1)},
    {"hotwords", Kind::Str, "str", dstr("")},
    {"language", Kind::Str, "str", dstr("")},
    {"disable_update", Kind::Bool, "bool", dbool(true)},
};

constexpr Param acquire_params[] = {
    {"cls"},
    {"model_name", Kind::Str, "str", dstr("")},
    {"revision", Kind::Str, "str", dstr("")},
    {"device", Kind::Str, "str", dstr("")},
    {"model_path", Kind::Str, "str", dstr("")},
};

constexpr Param self_only[] = {{"self"}};

constexpr Param normalize_params[] = {
    {"self"},
    {"audio", Kind::Any, "np.ndarray"},
};

constexpr Param recognize_params[] = {
    {"self"},
    {"audio", Kind::Any, "np.ndarray"},
    {"is_final", Kind::Bool, "bool", dbool(false)},
    {"language", Kind::Str, "str", dstr("zh")},
};

const FuncSpec init_spec = {
    "__init__", "ParaformerStreamASR.__init__",
    "Initialize FunASR streaming ASR.\n"
    "\n"
    "Args:\n"
    "    model: Model name\n"
    "    model_path: Local model path (if empty, uses model name to download from ModelScope)\n"
    "    revision: Model revision\n"
    "    device: Device to use\n"
    "    chunk_size: Chunk size for streaming\n"
    "    encoder_chunk_look_back: Encoder look back chunks\n"
    "    decoder_chunk_look_back: Decoder look back chunks\n"
    "    hotwords: Hotwords for recognition\n"
    "    language: Language for recognition\n"
    "    disable_update: Disable model update check",
    init_params, nullptr, Ret::Any, stream_init,
};

const FuncSpec acquire_spec = {
    "_get_or_create_model", "ParaformerStreamASR._get_or_create_model",
    "Get or create a cached model instance.",
    acquire_params, "Optional[AutoModel]", Ret::Any, stream_get_or_create_model,
};

const FuncSpec load_spec = {
    "load", "ParaformerStreamASR.load", "Load the model (uses cached model).",
    self_only, nullptr, Ret::Any, stream_load,
};

const FuncSpec normalize_spec = {
    "_normalize_audio", "ParaformerStreamASR._normalize_audio",
    "Normalize audio to float64 [-1, 1].",
    normalize_params, "np.ndarray", Ret::Any, stream_normalize_audio,
};

const FuncSpec generate_spec = {
    "generate", "ParaformerStreamASR.generate",
    "Generate transcription for audio chunk.\n"
    "\n"
    "Args:\n"
    "    audio: Audio data as numpy array\n"
    "    is_final: Whether this is the final chunk\n"
    "    language: Language code for ASR\n"
    "    \n"
    "Returns:\n"
    "    List of transcription results",
    recognize_params, "List[Dict[str, Any]]", Ret::List, stream_generate,
};

const FuncSpec stream_generate_spec = {
    "stream_generate", "ParaformerStreamASR.stream_generate",
    "Streaming transcription (alias for generate).",
    recognize_params, "List[Dict[str, Any]]", Ret::List, stream_stream_generate,
};

const FuncSpec transcribe_spec = {
    "transcribe", "ParaformerStreamASR.transcribe",
    "Transcribe audio (offline mode).\n"
    "\n"
    "Args:\n"
    "    audio: Audio data\n"
    "    \n"
    "Returns:\n"
    "    Transcribed text",
    recognize_params, "str", Ret::Str, stream_transcribe,
};

const FuncSpec reset_spec = {
    "reset", "ParaformerStreamASR.reset", "Reset model state.",
    self_only, nullptr, Ret::Any, stream_reset,
};

const FuncSpec is_loaded_spec = {
    "is_loaded", "ParaformerStreamASR.is_loaded", nullptr,
    self_only, "bool", Ret::Any, stream_is_loaded,
};

}  // namespace

Ref make_stream_class(PyObject *globals) {
    Ref base = global(globals, Ref::steal(PyUnicode_InternFromString("BaseASR")).get());
    if (!base) {
        return {};
    }
    ClassBuilder b(globals, "ParaformerStreamASR", base.get());
    if (!b.ok() ||
        !add_cache_attributes(b, globals, "ParaformerStreamASR", "FunASR streaming ASR model.",
                              "_model_cache_lock") ||
        !b.method(init_spec, ClassCell::Used) || !b.classmethod(acquire_spec) || !b.method(load_spec) ||
        !b.method(normalize_spec) || !b.method(generate_spec) ||
        !b.method(stream_generate_spec) || !b.method(transcribe_spec) || !b.method(reset_spec) ||
        !b.property(is_loaded_spec)) {
        return {};
    }
    return b.finish();
}

bool remember_numpy(PyObject *globals) {
    // The fast path stays off (every array goes through `np`) when NumPy's
    // C API cannot be imported, or when `np` is not the NumPy of that API.
    numpy() = NumPy{};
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
        numpy().module = std::move(module);
    }
    return true;
}

}  // namespace drevant
