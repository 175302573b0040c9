// ParaformerStreamASR: the streaming recognizer.
//
// What each member does, in order (its parameters are the type stub's; the
// bodies below refer to these steps):
//
// __init__
//   1. super().__init__(model=model, revision=revision, device=device,
//      model_type=ModelType.PARAFORMER_FUNASR, language=language).
//   2. Stores chunk_size, both look-backs, hotwords split on whitespace,
//      language, disable_update, model_path and a new empty cache dict.
//   3. self.model = self._get_or_create_model(self.model_name,
//      self.revision, self.device, self.model_path).
//
// _get_or_create_model
//   1. An empty name, revision or device is "paraformer-zh-streaming",
//      "v2.0.4" or "cpu".
//   2. The model reference is model_path when it is not empty, else the
//      name; the key is "<reference>_<revision>_<device>".
//   3. Under cls._model_cache_lock, when the key is not in cls._model_cache:
//      logs "Creating new FunASR model: ...", builds AutoModel(model=,
//      model_revision=, device=, disable_update=True, log_level="info"),
//      stores it under the key and logs "FunASR model ... loaded on ...".
//   4. Returns cls._model_cache[key], still under the lock.
//   5. With stream batching and engine threads on, after the lock: the
//      model's verdict (stream_batching.h), made once per engine model.
//
// load
//   1. When self.model is None: acquires it as __init__ step 3 does.
//   2. self._is_loaded = True.
//
// is_loaded (property): self.model is not None.
//
// _normalize_audio: a new float64 array, as audio_py.h describes.
//
// generate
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
//   7. The engine call, one at a time per engine model (or one pass with
//      other streams' chunks, engine_call.h):
//      generate(input=x, cache=, is_final=, chunk_size=,
//      encoder_chunk_look_back=, decoder_chunk_look_back=,
//      hotword=hotwords or "", language=, sentence_timestamp=True).
//   8. A false result gives []; any other must be a list (or None) and is
//      returned.
//   9. An Exception in steps 6 to 8 is logged as "Error generating
//      transcription: " + str(e) and raised as RuntimeError("FunASR识别失败: "
//      + str(e)) from it.
//
// stream_generate
//   1. self.generate(audio, is_final, language), positionally.
//
// transcribe
//   1. result = self.generate(audio, is_final=True, language=language).
//   2. A false result gives ""; else result[0].get("text", "").
//
// reset
//   1. self.cache = {}.
#include "audio/audio_py.h"
#include "binding/classes.h"
#include "engine/engine_call.h"
#include "engine/local_model.h"
#include "engine/stream_batching.h"
#include "binding/support.h"

namespace drevant {

namespace {

// The members as the type stub declares them: the typed bodies' prototypes
// and the thunks that call them, parameter tables and specs.
#include "stream_asr.h"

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

Ref stream_init_impl(const Def &def, PyObject *self, PyObject *model, PyObject *model_path,
                     PyObject *revision, PyObject *device, PyObject *chunk_size,
                     PyObject *encoder_chunk_look_back, PyObject *decoder_chunk_look_back,
                     PyObject *hotwords, PyObject *language, bool disable_update) {
    // Step 1.
    if (!init_base(def, self, model, revision, device, nullptr, language)) {
        return {};
    }

    // Step 2.
    Ref words = Ref::steal(PyUnicode_Split(hotwords, nullptr, -1));
    Ref cache = Ref::steal(PyDict_New());
    if (!words || !cache) {
        return {};
    }
    if (!setattr(self, N.chunk_size, chunk_size) ||
        !setattr(self, N.encoder_chunk_look_back, encoder_chunk_look_back) ||
        !setattr(self, N.decoder_chunk_look_back, decoder_chunk_look_back) ||
        !setattr(self, N.hotwords, words.get()) || !setattr(self, N.language, language) ||
        !setattr(self, N.disable_update, disable_update ? Py_True : Py_False) ||
        !setattr(self, N.model_path, model_path) || !setattr(self, N.cache, cache.get())) {
        return {};
    }

    // Step 3: the engine model of the configured name, revision, device and
    // path.
    Ref engine = acquire_configured(self);
    if (!engine || !setattr(self, N.model, engine.get())) {
        return {};
    }
    return none();
}

// Step 3 of _get_or_create_model: logs, constructs the engine model and
// stores it in cls._model_cache under key. Runs with the class lock held.
// The engine gets `for_engine`, the reference `actual` as local_model
// resolved it; the log lines keep `actual`.
bool construct_engine_model(PyObject *cls, PyObject *globals, PyObject *key, PyObject *actual,
                            PyObject *for_engine, PyObject *revision, PyObject *device) {
    if (!log(globals, N.info,
             Ref::steal(
                 PyUnicode_FromFormat("Creating new FunASR model: %U on %U", actual, device)))) {
        return false;
    }
    Ref engine = global(globals, N.AutoModel);
    if (!engine) {
        return false;
    }
    Ref model = call(engine.get(), kw<"model">(for_engine), kw<"model_revision">(revision),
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

Ref stream_get_or_create_model_impl(const Def &def, PyObject *cls, PyObject *model_name,
                                    PyObject *revision, PyObject *device, PyObject *model_path) {
    PyObject *globals = def.globals();
    // Steps 1 and 2.
    Ref name = or_default(model_name, "paraformer-zh-streaming");
    Ref rev = or_default(revision, "v2.0.4");
    Ref dev = or_default(device, "cpu");
    if (!name || !rev || !dev) {
        return {};
    }
    PyObject *actual = effective(model_path, name.get());
    Ref key = Ref::steal(PyUnicode_FromFormat("%U_%U_%U", actual, rev.get(), dev.get()));
    if (!key) {
        return {};
    }
    // Steps 3 and 4.
    Ref model = acquire_cached(cls, key.get(), [&] {
        Ref for_engine = local_model::for_engine("model_path", model_path, "model", name.get());
        return for_engine && construct_engine_model(cls, globals, key.get(), actual,
                                                    for_engine.get(), rev.get(), dev.get());
    });
    // Step 5, after the class lock: whether the model's calls may share
    // engine passes, decided now when they could.
    if (!model) {
        return {};
    }
    Ref label = Ref::steal(PyUnicode_FromFormat("FunASR model %U", actual));
    if (!label || !stream_batching::prepare(model.get(), label.get())) {
        return {};
    }
    return model;
}

Ref stream_load_impl(const Def &, PyObject *self) {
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

Ref stream_is_loaded_impl(const Def &, PyObject *self) {
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    return Ref::borrow(model.get() != Py_None ? Py_True : Py_False);
}

// ---------------------------------------------------------------------------
// Recognition.

Ref stream_normalize_audio_impl(const Def &def, PyObject * /*self*/, PyObject *audio) {
    return audio_py::normalize(def.globals(), audio);
}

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
    Ref result = engine_stream_call(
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

// Step 1 of generate: 1 with a model attached (loading it when there is
// none), 0 when it is still not loaded (logged), -1 on error.
int ensure_model(PyObject *self, PyObject *globals) {
    Ref model = getattr(self, N.model);
    if (!model) {
        return -1;
    }
    if (model.get() != Py_None) {
        return 1;
    }
    if (!call_method(self, N.load)) {
        return -1;
    }
    model = getattr(self, N.model);
    if (!model) {
        return -1;
    }
    if (model.get() != Py_None) {
        return 1;
    }
    if (!log(globals, N.error,
             Ref::steal(PyUnicode_FromString("FunASR streaming model is not loaded")))) {
        return -1;
    }
    return 0;
}

// Steps 2 to 4 of generate: the chunk for the engine, from
// self._normalize_audio as it is found now (our own body runs directly). 1
// with the chunk in `chunk`, 0 when the silence gate drops it, -1 on error.
int engine_chunk(PyObject *self, PyObject *globals, PyObject *audio, bool is_final, Ref &chunk) {
    const FoundMethod normalizer = find_own_method(self, N._normalize_audio, normalize_audio_spec);
    if (!normalizer) {
        return -1;
    }
    return audio_py::prepare_chunk(globals, normalizer.own_globals.get(), normalizer.other.get(),
                                   audio, is_final, chunk);
}

// Step 5 of generate: a new dict as self.cache when it is None; false on
// error.
bool ensure_cache(PyObject *self) {
    Ref cache = getattr(self, N.cache);
    if (!cache) {
        return false;
    }
    if (cache.get() != Py_None) {
        return true;
    }
    cache = Ref::steal(PyDict_New());
    return cache && setattr(self, N.cache, cache.get());
}

Ref stream_generate_impl(const Def &def, PyObject *self, PyObject *audio, bool is_final,
                         PyObject *language) {
    PyObject *globals = def.globals();

    // Step 1.
    const int loaded = ensure_model(self, globals);
    if (loaded <= 0) {
        return loaded < 0 ? Ref() : Ref::steal(PyList_New(0));
    }

    // Steps 2 to 4.
    Ref chunk;
    const int ready = engine_chunk(self, globals, audio, is_final, chunk);
    if (ready <= 0) {
        return ready < 0 ? Ref() : Ref::steal(PyList_New(0));
    }

    // Step 5.
    if (!ensure_cache(self)) {
        return {};
    }

    // Steps 6 to 9.
    Ref result = recognize(self, chunk.get(), is_final, language);
    if (!result) {
        return reraise_as_runtime(def, "Error generating transcription: ", "FunASR识别失败: ");
    }
    return result;
}

Ref stream_stream_generate_impl(const Def &, PyObject *self, PyObject *audio, bool is_final,
                                PyObject *language) {
    return call_method(self, N.generate, audio, is_final ? Py_True : Py_False, language);
}

// is_final is not passed on: the generate call is always final.
Ref stream_transcribe_impl(const Def &, PyObject *self, PyObject *audio, bool /*is_final*/,
                           PyObject *language) {
    Ref result =
        call_method(self, N.generate, audio, kw<"is_final">(Py_True), kw<"language">(language));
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

Ref stream_reset_impl(const Def &, PyObject *self) {
    Ref cache = Ref::steal(PyDict_New());
    if (!cache || !setattr(self, N.cache, cache.get())) {
        return {};
    }
    return none();
}

}  // namespace

Ref make_stream_class(PyObject *globals) { return make_class(globals, class_spec); }

}  // namespace drevant
