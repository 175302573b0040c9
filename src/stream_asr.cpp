// ParaformerStreamASR: the streaming recognizer.
#include "audio_kernel.h"
#include "classes.h"
#include "support.h"

#include <string_view>
#include <type_traits>

namespace drevant {

namespace {

// ---------------------------------------------------------------------------
// Set-up and model acquisition.

PyObject *stream_init(const Call &c) {
    PyObject *self = c[0];
    PyObject *globals = c.globals();
    // super().__init__(model=..., revision=..., device=..., model_type=..., language=...)
    Ref super = call(reinterpret_cast<PyObject *>(&PySuper_Type), {c.klass(), self});
    if (!super) {
        return nullptr;
    }
    Ref base_init = getattr(super.get(), N.init);
    if (!base_init) {
        return nullptr;
    }
    Ref model_types = global(globals, N.ModelType);
    if (!model_types) {
        return nullptr;
    }
    Ref model_type = getattr(model_types.get(), N.PARAFORMER_FUNASR);
    if (!model_type) {
        return nullptr;
    }
    static PyObject *base_kw = kwnames({"model", "revision", "device", "model_type", "language"});
    if (!base_kw || !call(base_init.get(), {c[1], c[3], c[4], model_type.get(), c[9]}, base_kw)) {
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
    Ref acquire = getattr(self, N._get_or_create_model);
    if (!acquire) {
        return nullptr;
    }
    Ref name = getattr(self, N.model_name);
    Ref revision = name ? getattr(self, N.revision) : Ref();
    Ref device = revision ? getattr(self, N.device) : Ref();
    Ref path = device ? getattr(self, N.model_path) : Ref();
    if (!path) {
        return nullptr;
    }
    Ref model = call(acquire.get(), {name.get(), revision.get(), device.get(), path.get()});
    if (!model || !setattr(self, N.model, model.get())) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *stream_get_or_create_model(const Call &c) {
    PyObject *cls = c[0];
    PyObject *globals = c.globals();
    Ref model_name = Ref::borrow(c[1]);
    Ref revision = Ref::borrow(c[2]);
    Ref device = Ref::borrow(c[3]);
    PyObject *model_path = c[4];
    if (PyUnicode_GET_LENGTH(model_name.get()) == 0) {
        model_name = Ref::steal(PyUnicode_FromString("paraformer-zh-streaming"));
    }
    if (PyUnicode_GET_LENGTH(revision.get()) == 0) {
        revision = Ref::steal(PyUnicode_FromString("v2.0.4"));
    }
    if (PyUnicode_GET_LENGTH(device.get()) == 0) {
        device = Ref::steal(PyUnicode_FromString("cpu"));
    }
    if (!model_name || !revision || !device) {
        return nullptr;
    }
    Ref actual = PyUnicode_GET_LENGTH(model_path) ? Ref::borrow(model_path) : model_name;
    Ref key = Ref::steal(
        PyUnicode_FromFormat("%U_%U_%U", actual.get(), revision.get(), device.get()));
    if (!key) {
        return nullptr;
    }
    Ref lock = getattr(cls, N._model_cache_lock);
    if (!lock) {
        return nullptr;
    }
    return with_lock(lock.get(), [&]() -> Ref {
               Ref cache = getattr(cls, N._model_cache);
               if (!cache) {
                   return {};
               }
               int present = PySequence_Contains(cache.get(), key.get());
               if (present < 0) {
                   return {};
               }
               if (!present) {
                   if (!log(globals, N.info,
                            Ref::steal(PyUnicode_FromFormat("Creating new FunASR model: %U on %U",
                                                            actual.get(), device.get())))) {
                       return {};
                   }
                   Ref engine = global(globals, N.AutoModel);
                   if (!engine) {
                       return {};
                   }
                   static PyObject *kw = kwnames(
                       {"model", "model_revision", "device", "disable_update", "log_level"});
                   static PyObject *info = PyUnicode_InternFromString("info");
                   if (!kw || !info) {
                       return {};
                   }
                   Ref model = call(engine.get(),
                                    {actual.get(), revision.get(), device.get(), Py_True, info}, kw);
                   if (!model) {
                       return {};
                   }
                   Ref store = getattr(cls, N._model_cache);
                   if (!store || PyObject_SetItem(store.get(), key.get(), model.get()) < 0) {
                       return {};
                   }
                   if (!log(globals, N.info,
                            Ref::steal(PyUnicode_FromFormat("FunASR model %U loaded on %U",
                                                            actual.get(), device.get())))) {
                       return {};
                   }
               }
               Ref cached = getattr(cls, N._model_cache);
               if (!cached) {
                   return {};
               }
               return Ref::steal(PyObject_GetItem(cached.get(), key.get()));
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
        Ref acquire = getattr(self, N._get_or_create_model);
        if (!acquire) {
            return nullptr;
        }
        Ref name = getattr(self, N.model_name);
        Ref revision = name ? getattr(self, N.revision) : Ref();
        Ref device = revision ? getattr(self, N.device) : Ref();
        Ref path = device ? getattr(self, N.model_path) : Ref();
        if (!path) {
            return nullptr;
        }
        model = call(acquire.get(), {name.get(), revision.get(), device.get(), path.get()});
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
// NumPy path below. The references live for the rest of the process.

struct NumPy {
    Ref module;
    Ref ndarray;
    Ref empty;
    Ref empty_like;
    Ref float64;
};

NumPy &numpy() {
    static NumPy *const held = new NumPy;  // never destroyed: outlives the interpreter
    return *held;
}

// An exported buffer, released when the holder goes.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    bool get(PyObject *obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
            view_.obj = nullptr;
            return false;
        }
        return true;
    }
    const Py_buffer &view() const { return view_; }

private:
    Py_buffer view_{};
};

static_assert(std::is_same_v<Py_ssize_t, std::ptrdiff_t>,
              "buffer shapes and strides are handed to the kernel as they are");

// Conversions of at least this many samples run without the interpreter lock.
constexpr Py_ssize_t kReleaseLockAt = Py_ssize_t{1} << 15;

constexpr double kSilence = 0.01;

// 1: `audio` takes the fast path (exactly an ndarray of native int16, float32
// or float64 samples with at least one dimension, while the module's `np` is
// NumPy), with its buffer held in `buf`; 0: it goes through NumPy; -1: error.
int fast_samples(PyObject *globals, PyObject *audio, Buffer &buf, audio::Elem &elem) {
    const NumPy &np = numpy();
    if (!np.ndarray || Py_TYPE(audio) != reinterpret_cast<PyTypeObject *>(np.ndarray.get())) {
        return 0;
    }
    Ref current = global(globals, N.np);
    if (!current) {
        return -1;
    }
    if (current.get() != np.module.get()) {
        return 0;
    }
    if (!buf.get(audio, PyBUF_RECORDS_RO)) {
        // Element types without a buffer format (datetimes, ...): NumPy's path.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    const Py_buffer &v = buf.view();
    if (v.ndim < 1 || v.ndim > audio::kMaxDims || v.format == nullptr || v.strides == nullptr) {
        return 0;
    }
    // Native order may be spelled out (NumPy writes "=f" for unaligned arrays).
    std::string_view format(v.format);
    constexpr char native = PY_LITTLE_ENDIAN ? '<' : '>';
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == native)) {
        format.remove_prefix(1);
    }
    if (format == "h" && v.itemsize == 2) {
        elem = audio::Elem::I16;
    } else if (format == "f" && v.itemsize == 4) {
        elem = audio::Elem::F32;
    } else if (format == "d" && v.itemsize == 8) {
        elem = audio::Elem::F64;
    } else {
        return 0;  // byte-swapped or another element type
    }
    return 1;
}

Py_ssize_t element_count(const Py_buffer &v) {
    Py_ssize_t n = 1;
    for (int i = 0; i < v.ndim; ++i) {
        n *= v.shape[i];
    }
    return n;
}

// Converts the held samples into `out`, a new float64 array made for them:
// with `flat`, a one-dimensional array written in row-major order of the
// source; otherwise an array of the source's shape. Returns 1 and the peak
// (when asked for), 0 when `out` does not fit the source (its shape changed
// while `out` was made; the caller takes NumPy's path), -1 on error.
int convert_into(const Py_buffer &src, audio::Elem elem, PyObject *out, bool flat,
                 bool want_peak, double &peak) {
    Buffer dst;
    if (!dst.get(out, PyBUF_RECORDS)) {
        return -1;
    }
    const Py_buffer &d = dst.view();
    const Py_ssize_t n = element_count(src);
    if (d.itemsize != 8 || d.strides == nullptr || element_count(d) != n ||
        (flat ? d.ndim != 1 : d.ndim != src.ndim)) {
        return 0;
    }
    std::ptrdiff_t row_major[audio::kMaxDims];
    const std::ptrdiff_t *dst_strides = d.strides;
    if (flat) {
        std::ptrdiff_t step = d.strides[0];
        for (int i = src.ndim - 1; i >= 0; --i) {
            row_major[i] = step;
            step *= src.shape[i];
        }
        dst_strides = row_major;
    } else {
        for (int i = 0; i < src.ndim; ++i) {
            if (d.shape[i] != src.shape[i]) {
                return 0;
            }
        }
    }
    const char *s = static_cast<const char *>(src.buf);
    char *o = static_cast<char *>(d.buf);
    if (n >= kReleaseLockAt) {
        Py_BEGIN_ALLOW_THREADS
        peak = audio::convert(elem, s, src.strides, o, dst_strides, src.shape, src.ndim, want_peak);
        Py_END_ALLOW_THREADS
    } else {
        peak = audio::convert(elem, s, src.strides, o, dst_strides, src.shape, src.ndim, want_peak);
    }
    return 1;
}

// numpy.<maker>(arg, dtype=numpy.float64)
Ref new_float64_array(PyObject *maker, PyObject *arg) {
    static PyObject *const kw = kwnames({"dtype"});
    if (!kw) {
        return {};
    }
    return call(maker, {arg, numpy().float64.get()}, kw);
}

// The module's `np`, read now, and one of its attributes.
Ref np_attr(PyObject *globals, PyObject *name) {
    Ref np = global(globals, N.np);
    return np ? getattr(np.get(), name) : Ref();
}

// `dtype == np.<name>`, as a Python `if` tests it: 1, 0, or -1 on error.
int dtype_is(PyObject *globals, PyObject *dtype, PyObject *name) {
    Ref type = np_attr(globals, name);
    if (!type) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(dtype, type.get(), Py_EQ));
    return equal ? PyObject_IsTrue(equal.get()) : -1;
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
    Buffer buf;
    audio::Elem elem{};
    const int fast = fast_samples(globals, audio, buf, elem);
    if (fast < 0) {
        return {};
    }
    if (fast) {
        Ref out = new_float64_array(numpy().empty_like.get(), audio);
        if (!out) {
            return {};
        }
        double unused = 0.0;
        const int done = convert_into(buf.view(), elem, out.get(), false, false, unused);
        if (done < 0) {
            return {};
        }
        if (done) {
            return out;
        }
    }
    return normalize_with_numpy(globals, audio);
}

PyObject *stream_normalize_audio(const Call &c) { return normalize(c.globals(), c[1]).release(); }

// Declared with the class surface below.
extern const FuncSpec normalize_spec;
extern const FuncSpec generate_spec;

// The instance's `_normalize_audio` is this module's own, bound to something.
bool is_own_normalize(PyObject *method) {
    if (!PyMethod_Check(method)) {
        return false;
    }
    PyObject *func = PyMethod_GET_FUNCTION(method);
    return Py_IS_TYPE(func, &FuncType) &&
           reinterpret_cast<FuncObject *>(func)->spec == &normalize_spec;
}

// `value < 0.01` (or `value == 0` for a size), as a Python `if` tests it.
int compares(PyObject *value, PyObject *bound, int op) {
    Ref r = Ref::steal(PyObject_RichCompare(value, bound, op));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// Steps 3 to 5 of generate, through whatever `_normalize_audio` the instance
// has: 1 with the chunk for the engine in `chunk`, 0 when the silence gate
// drops it, -1 on error.
int prepare_chunk(PyObject *globals, PyObject *self, PyObject *audio, bool is_final, Ref &chunk) {
    static PyObject *const threshold = PyFloat_FromDouble(kSilence);
    if (!threshold) {
        return -1;
    }
    Ref normalizer = getattr(self, N._normalize_audio);
    if (!normalizer) {
        return -1;
    }
    if (is_own_normalize(normalizer.get())) {
        // One pass: convert straight into the one-dimensional chunk and take
        // the peak on the way (the gate only looks at chunks that are not final).
        Buffer buf;
        audio::Elem elem{};
        const int fast = fast_samples(globals, audio, buf, elem);
        if (fast < 0) {
            return -1;
        }
        if (fast) {
            const Py_ssize_t n = element_count(buf.view());
            if (n == 0 && !is_final) {
                return 0;
            }
            Ref count = Ref::steal(PyLong_FromSsize_t(n));
            Ref out = count ? new_float64_array(numpy().empty.get(), count.get()) : Ref();
            if (!out) {
                return -1;
            }
            double peak = 0.0;
            const int done = convert_into(buf.view(), elem, out.get(), true, !is_final, peak);
            if (done < 0) {
                return -1;
            }
            if (done) {
                if (!is_final && peak < kSilence) {  // NaN is not below: it passes
                    return 0;
                }
                chunk = std::move(out);
                return 1;
            }
        }
    }

    Ref x = call(normalizer.get(), {audio});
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
        !b.method(init_spec) || !b.classmethod(acquire_spec) || !b.method(load_spec) ||
        !b.method(normalize_spec) || !b.method(generate_spec) ||
        !b.method(stream_generate_spec) || !b.method(transcribe_spec) || !b.method(reset_spec) ||
        !b.property(is_loaded_spec)) {
        return {};
    }
    return b.finish();
}

bool remember_numpy(PyObject *globals) {
    // Without these the fast path stays off and every array goes through `np`.
    NumPy held;
    held.module = global(globals, N.np);
    if (!held.module) {
        return false;
    }
    held.ndarray = Ref::steal(PyObject_GetAttrString(held.module.get(), "ndarray"));
    held.empty = held.ndarray ? Ref::steal(PyObject_GetAttrString(held.module.get(), "empty"))
                              : Ref();
    held.empty_like =
        held.empty ? Ref::steal(PyObject_GetAttrString(held.module.get(), "empty_like")) : Ref();
    held.float64 =
        held.empty_like ? Ref::steal(PyObject_GetAttrString(held.module.get(), "float64")) : Ref();
    if (!held.float64) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        held = NumPy{};
    } else if (!PyType_Check(held.ndarray.get())) {
        held = NumPy{};
    }
    numpy() = std::move(held);
    return true;
}

}  // namespace drevant
