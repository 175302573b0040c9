// ParaformerStreamASR: the streaming recognizer.
//
// What each member does, in order (the bodies below refer to these steps):
//
// __init__(model, model_path, revision, device, chunk_size,
//          encoder_chunk_look_back, decoder_chunk_look_back, hotwords,
//          language, disable_update)
//   1. super().__init__(model=model, revision=revision, device=device,
//      model_type=ModelType.PARAFORMER_FUNASR, language=language).
//   2. Stores chunk_size, both look-backs, hotwords split on whitespace,
//      language, disable_update, model_path and a new empty cache dict.
//   3. self.model = self._get_or_create_model(self.model_name,
//      self.revision, self.device, self.model_path).
//
// _get_or_create_model(cls, model_name, revision, device, model_path)
//   1. An empty name, revision or device is "paraformer-zh-streaming",
//      "v2.0.4" or "cpu".
//   2. The model reference is model_path when it is not empty, else the
//      name; the key is "<reference>_<revision>_<device>".
//   3. Under cls._model_cache_lock, when the key is not in cls._model_cache:
//      logs "Creating new FunASR model: ...", builds AutoModel(model=,
//      model_revision=, device=, disable_update=True, log_level="info"),
//      stores it under the key and logs "FunASR model ... loaded on ...".
//   4. Returns cls._model_cache[key], still under the lock.
//
// load()
//   1. When self.model is None: acquires it as __init__ step 3 does.
//   2. self._is_loaded = True.
//
// is_loaded (property): self.model is not None.
//
// _normalize_audio(audio): a new float64 array, as audio_py.h describes.
//
// generate(audio, is_final=False, language="zh")
//   1. When self.model is None: self.load(); when it is still None, logs
//      "FunASR streaming model is not loaded" and returns [].
//   2. x = self._normalize_audio(audio).
//   3. x is flattened when it has more than one dimension.
//   4. A chunk that is not final is dropped (returns []) when it is empty or
//      its peak magnitude is below the silence threshold.
//   5. When self.cache is None: self.cache = {}.
//   6. Reads self.model.generate, the cache, chunk_size, both look-backs and
//      the hotwords (each call reads them anew); the language is the
//      argument when it is not empty, else self.language.
//   7. The engine call, one at a time per engine model:
//      generate(input=x, cache=, is_final=, chunk_size=,
//      encoder_chunk_look_back=, decoder_chunk_look_back=,
//      hotword=hotwords or "", language=, sentence_timestamp=True).
//   8. A false result gives []; any other must be a list (or None) and is
//      returned.
//   9. An Exception in steps 6 to 8 is logged as "Error generating
//      transcription: " + str(e) and raised as RuntimeError("FunASR识别失败: "
//      + str(e)) from it.
//
// stream_generate(audio, is_final=False, language="zh")
//   1. self.generate(audio, is_final, language), positionally.
//
// transcribe(audio, is_final=False, language="zh")
//   1. result = self.generate(audio, is_final=True, language=language).
//   2. A false result gives ""; else result[0].get("text", "").
//
// reset()
//   1. self.cache = {}.
#include "audio_py.h"
#include "classes.h"
#include "engine_call.h"
#include "local_model.h"
#include "support.h"

namespace drevant {

namespace {

// ---------------------------------------------------------------------------
// Parameter tables and the named positions of their arguments.

Ref default_chunk_size(PyObject *) { return Ref::steal(Py_BuildValue("[iii]", 0, 10, 5)); }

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

struct InitArg {
    DREVANT_ARG(init_params, self);
    DREVANT_ARG(init_params, model);
    DREVANT_ARG(init_params, model_path);
    DREVANT_ARG(init_params, revision);
    DREVANT_ARG(init_params, device);
    DREVANT_ARG(init_params, chunk_size);
    DREVANT_ARG(init_params, encoder_chunk_look_back);
    DREVANT_ARG(init_params, decoder_chunk_look_back);
    DREVANT_ARG(init_params, hotwords);
    DREVANT_ARG(init_params, language);
    DREVANT_ARG(init_params, disable_update);
};

constexpr Param acquire_params[] = {
    {"cls"},
    {"model_name", Kind::Str, "str", dstr("")},
    {"revision", Kind::Str, "str", dstr("")},
    {"device", Kind::Str, "str", dstr("")},
    {"model_path", Kind::Str, "str", dstr("")},
};

struct AcquireArg {
    DREVANT_ARG(acquire_params, cls);
    DREVANT_ARG(acquire_params, model_name);
    DREVANT_ARG(acquire_params, revision);
    DREVANT_ARG(acquire_params, device);
    DREVANT_ARG(acquire_params, model_path);
};

constexpr Param normalize_params[] = {
    {"self"},
    {"audio", Kind::Any, "np.ndarray"},
};

struct NormalizeArg {
    DREVANT_ARG(normalize_params, self);
    DREVANT_ARG(normalize_params, audio);
};

// ---------------------------------------------------------------------------
// Set-up and model acquisition.

// Step 3 of __init__: self._get_or_create_model(self.model_name,
// self.revision, self.device, self.model_path), looked up through the
// instance.
Ref acquire_configured(PyObject *self) {
    Ref acquire = getattr(self, N._get_or_create_model);
    Ref name = acquire ? getattr(self, N.model_name) : Ref();
    Ref revision = name ? getattr(self, N.revision) : Ref();
    Ref device = revision ? getattr(self, N.device) : Ref();
    Ref path = device ? getattr(self, N.model_path) : Ref();
    if (!path) {
        return {};
    }
    return call(acquire.get(), name.get(), revision.get(), device.get(), path.get());
}

Ref stream_init(const Call &c) {
    using A = InitArg;
    PyObject *self = c[A::self];
    // Step 1.
    if (!init_base(c, self, c[A::model], c[A::revision], c[A::device], nullptr, c[A::language])) {
        return {};
    }

    // Step 2.
    Ref hotwords = Ref::steal(PyUnicode_Split(c[A::hotwords], nullptr, -1));
    Ref cache = Ref::steal(PyDict_New());
    if (!hotwords || !cache) {
        return {};
    }
    if (!setattr(self, N.chunk_size, c[A::chunk_size]) ||
        !setattr(self, N.encoder_chunk_look_back, c[A::encoder_chunk_look_back]) ||
        !setattr(self, N.decoder_chunk_look_back, c[A::decoder_chunk_look_back]) ||
        !setattr(self, N.hotwords, hotwords.get()) || !setattr(self, N.language, c[A::language]) ||
        !setattr(self, N.disable_update, c[A::disable_update]) ||
        !setattr(self, N.model_path, c[A::model_path]) || !setattr(self, N.cache, cache.get())) {
        return {};
    }

    // Step 3: the engine model of the configured name, revision, device and
    // path.
    Ref model = acquire_configured(self);
    if (!model || !setattr(self, N.model, model.get())) {
        return {};
    }
    return none();
}

// Step 3 of _get_or_create_model: logs, constructs the engine model and
// stores it in cls._model_cache under key. Runs with the class lock held.
bool construct_engine_model(PyObject *cls, PyObject *globals, PyObject *key, PyObject *actual,
                            PyObject *revision, PyObject *device) {
    if (!log(globals, N.info,
             Ref::steal(
                 PyUnicode_FromFormat("Creating new FunASR model: %U on %U", actual, device)))) {
        return false;
    }
    Ref engine = global(globals, N.AutoModel);
    if (!engine) {
        return false;
    }
    Ref model = call(engine.get(), kw<"model">(actual), kw<"model_revision">(revision),
                     kw<"device">(device), kw<"disable_update">(Py_True), kw<"log_level">(N.info));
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

Ref stream_get_or_create_model(const Call &c) {
    using A = AcquireArg;
    PyObject *cls = c[A::cls];
    PyObject *globals = c.globals();
    // Steps 1 and 2.
    Ref model_name = or_default(c[A::model_name], "paraformer-zh-streaming");
    Ref revision = or_default(c[A::revision], "v2.0.4");
    Ref device = or_default(c[A::device], "cpu");
    if (!model_name || !revision || !device) {
        return {};
    }
    PyObject *actual = effective(c[A::model_path], model_name.get());
    Ref key = Ref::steal(PyUnicode_FromFormat("%U_%U_%U", actual, revision.get(), device.get()));
    if (!key) {
        return {};
    }
    // Steps 3 and 4.
    return acquire_cached(cls, key.get(), [&] {
        return local_model::found("model_path", c[A::model_path], "model", model_name.get()) &&
               construct_engine_model(cls, globals, key.get(), actual, revision.get(),
                                      device.get());
    });
}

Ref stream_load(const Call &c) {
    PyObject *self = c[SelfArg::self];
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    if (model.get() == Py_None) {
        model = acquire_configured(self);
        if (!model || !setattr(self, N.model, model.get())) {
            return {};
        }
    }
    if (!setattr(self, N._is_loaded, Py_True)) {
        return {};
    }
    return none();
}

Ref stream_is_loaded(const Call &c) {
    Ref model = getattr(c[SelfArg::self], N.model);
    if (!model) {
        return {};
    }
    return Ref::borrow(model.get() != Py_None ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Recognition.

Ref stream_normalize_audio(const Call &c) {
    return audio_py::normalize(c.globals(), c[NormalizeArg::audio]);
}

// Declared with the class surface below.
extern const FuncSpec normalize_spec;
extern const FuncSpec generate_spec;

// Steps 6 to 8 of generate: the engine call and its result.
//
// The keyword names are made at module exec and the values that stay fixed
// (True, "") are immortal objects. Everything else is read per call: the
// host may change the instance's attributes between chunks.
Ref recognize(PyObject *self, PyObject *chunk, bool is_final, PyObject *language) {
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
    Ref result = engine_call(
        model.get(), generate.get(), kw<"input">(chunk), kw<"cache">(cache.get()),
        kw<"is_final">(is_final ? Py_True : Py_False), kw<"chunk_size">(chunk_size.get()),
        kw<"encoder_chunk_look_back">(encoder.get()), kw<"decoder_chunk_look_back">(decoder.get()),
        kw<"hotword">(have_words ? hotwords.get() : N.empty), kw<"language">(lang.get()),
        kw<"sentence_timestamp">(Py_True));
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

Ref stream_generate(const Call &c) {
    using A = RecognizeArg;
    PyObject *self = c[A::self];
    PyObject *globals = c.globals();
    const bool is_final = c.flag(A::is_final);

    // Step 1.
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    if (model.get() == Py_None) {
        if (!call_method(self, N.load)) {
            return {};
        }
        model = getattr(self, N.model);
        if (!model) {
            return {};
        }
        if (model.get() == Py_None) {
            if (!log(globals, N.error,
                     Ref::steal(PyUnicode_FromString("FunASR streaming model is not loaded")))) {
                return {};
            }
            return Ref::steal(PyList_New(0));
        }
    }

    // Steps 2 to 4.
    Ref normalizer;
    Ref own_globals;
    if (find_own_method(self, N._normalize_audio, normalize_spec, normalizer, own_globals) < 0) {
        return {};
    }
    Ref chunk;
    const int ready = audio_py::prepare_chunk(globals, own_globals.get(), normalizer.get(),
                                              c[A::audio], is_final, chunk);
    if (ready <= 0) {
        return ready < 0 ? Ref() : Ref::steal(PyList_New(0));
    }

    // Step 5.
    Ref cache = getattr(self, N.cache);
    if (!cache) {
        return {};
    }
    if (cache.get() == Py_None) {
        cache = Ref::steal(PyDict_New());
        if (!cache || !setattr(self, N.cache, cache.get())) {
            return {};
        }
    }

    // Steps 6 to 9.
    Ref result = recognize(self, chunk.get(), is_final, c[A::language]);
    if (!result) {
        return reraise_as_runtime(c, "Error generating transcription: ", "FunASR识别失败: ");
    }
    return result;
}

Ref stream_stream_generate(const Call &c) {
    using A = RecognizeArg;
    return call_method(c[A::self], N.generate, c[A::audio], c[A::is_final], c[A::language]);
}

Ref stream_transcribe(const Call &c) {
    using A = RecognizeArg;
    Ref result = call_method(c[A::self], N.generate, c[A::audio], kw<"is_final">(Py_True),
                             kw<"language">(c[A::language]));
    if (!result) {
        return {};
    }
    const int truth = PyObject_IsTrue(result.get());
    if (truth <= 0) {
        return truth < 0 ? Ref() : Ref::borrow(N.empty);
    }
    Ref item = Ref::steal(PyObject_GetItem(result.get(), K.int_zero));
    if (!item) {
        return {};
    }
    return call_method(item.get(), N.get, N.text, N.empty);
}

Ref stream_reset(const Call &c) {
    Ref cache = Ref::steal(PyDict_New());
    if (!cache || !setattr(c[SelfArg::self], N.cache, cache.get())) {
        return {};
    }
    return none();
}

// ---------------------------------------------------------------------------
// The class surface.

const FuncSpec init_spec = {
    .name = "__init__",
    .qualname = "ParaformerStreamASR.__init__",
    .doc =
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
    .params = init_params,
    .body = stream_init,
};

const FuncSpec acquire_spec = {
    .name = "_get_or_create_model",
    .qualname = "ParaformerStreamASR._get_or_create_model",
    .doc = "Get or create a cached model instance.",
    .params = acquire_params,
    .return_annotation = "Optional[AutoModel]",
    .body = stream_get_or_create_model,
};

const FuncSpec load_spec = {
    .name = "load",
    .qualname = "ParaformerStreamASR.load",
    .doc = "Load the model (uses cached model).",
    .params = self_only,
    .body = stream_load,
};

const FuncSpec normalize_spec = {
    .name = "_normalize_audio",
    .qualname = "ParaformerStreamASR._normalize_audio",
    .doc = "Normalize audio to float64 [-1, 1].",
    .params = normalize_params,
    .return_annotation = "np.ndarray",
    .body = stream_normalize_audio,
};

const FuncSpec generate_spec = results_member("generate", "ParaformerStreamASR.generate",
                                              "Generate transcription for audio chunk.\n"
                                              "\n"
                                              "Args:\n"
                                              "    audio: Audio data as numpy array\n"
                                              "    is_final: Whether this is the final chunk\n"
                                              "    language: Language code for ASR\n"
                                              "    \n"
                                              "Returns:\n"
                                              "    List of transcription results",
                                              stream_generate);

const FuncSpec stream_generate_spec =
    results_member("stream_generate", "ParaformerStreamASR.stream_generate",
                   "Streaming transcription (alias for generate).", stream_stream_generate);

const FuncSpec transcribe_spec = transcribe_member("ParaformerStreamASR.transcribe",
                                                   "Transcribe audio (offline mode).\n"
                                                   "\n"
                                                   "Args:\n"
                                                   "    audio: Audio data\n"
                                                   "    \n"
                                                   "Returns:\n"
                                                   "    Transcribed text",
                                                   stream_transcribe);

const FuncSpec reset_spec =
    reset_member("ParaformerStreamASR.reset", "Reset model state.", stream_reset);

const FuncSpec is_loaded_spec = {
    .name = "is_loaded",
    .qualname = "ParaformerStreamASR.is_loaded",
    .doc = nullptr,
    .params = self_only,
    .return_annotation = "bool",
    .body = stream_is_loaded,
};

}  // namespace

Ref make_stream_class(PyObject *globals) {
    Ref base = global(globals, N.BaseASR);
    if (!base) {
        return {};
    }
    ClassBuilder b(globals, "ParaformerStreamASR", base.get());
    if (!b.ok() ||
        !add_cache_attributes(b, globals, "ParaformerStreamASR", "FunASR streaming ASR model.",
                              "_model_cache_lock") ||
        !b.method(init_spec, ClassCell::Used) || !b.classmethod(acquire_spec) ||
        !b.method(load_spec) || !b.method(normalize_spec) || !b.method(generate_spec) ||
        !b.method(stream_generate_spec) || !b.method(transcribe_spec) || !b.method(reset_spec) ||
        !b.property(is_loaded_spec)) {
        return {};
    }
    return b.finish();
}

}  // namespace drevant
