// ParaformerStreamASR: the streaming recognizer.
#include "classes.h"
#include "support.h"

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
// Recognition.

PyObject *not_yet(const Call &c) {
    PyErr_Format(PyExc_NotImplementedError, "%U is not available yet", c.fn->qualname);
    return nullptr;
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
    normalize_params, "np.ndarray", Ret::Any, not_yet,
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
    recognize_params, "List[Dict[str, Any]]", Ret::List, not_yet,
};

const FuncSpec stream_generate_spec = {
    "stream_generate", "ParaformerStreamASR.stream_generate",
    "Streaming transcription (alias for generate).",
    recognize_params, "List[Dict[str, Any]]", Ret::List, not_yet,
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
    recognize_params, "str", Ret::Str, not_yet,
};

const FuncSpec reset_spec = {
    "reset", "ParaformerStreamASR.reset", "Reset model state.",
    self_only, nullptr, Ret::Any, not_yet,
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

bool remember_numpy(PyObject *) { return true; }

}  // namespace drevant
