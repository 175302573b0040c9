// ParaformerOfflineASR: the offline recognizer.
//
// What each member does, in order (its parameters are the type stub's; the
// bodies below refer to these steps):
//
// __init__
//   1. super().__init__(model=model, revision=revision, device=device,
//      model_type=model_type, language=language).
//   2. Stores the paths, the sub-models' names and revisions and the
//      language; enable_spk is true only with a speaker model name; no
//      configuration is loaded yet (_current_cache_key = None).
//
// _fix_sentence_timestamps (static): the repair of
// repair_py.h, with its local functions _is_content_char, _get_ts_ms and
// _normalize_for_match.
//
// _get_or_create_model
//   1. An empty name, revision or device is "paraformer-zh", "v2.0.4" or
//      "cpu".
//   2. Each model reference (main, speaker, VAD, punctuation) is its path
//      when that is not empty, else its name; the key joins the main
//      reference, revision, device, speaker reference, speaker revision, VAD
//      and punctuation references by "_", then "_ts".
//   3. Under cls._model_cache_lock, when the key is not in cls._model_cache:
//      logs "Creating new FunASR offline model: ...", builds
//      AutoModel(model=, model_revision=, device=, disable_update=True,
//      timestamp=True) with vad_model=, punc_model= and spk_model= for each
//      sub-model attached (each logged), stores it under the key and logs
//      "FunASR offline model ... loaded on ...".
//   4. Returns cls._model_cache[key], still under the lock.
//
// _get_cache_key: the key of step 2 above for the instance's attributes
// read now, each path taken when it is true.
//
// load
//   1. expected = self._get_cache_key().
//   2. With a model attached whose self._current_cache_key equals expected:
//      self._is_loaded = True, and done.
//   3. Logs "Reloading FunASR offline model due to config change: ..." when
//      a model was attached, else "Loading FunASR offline model: ...".
//   4. self.model = self._get_or_create_model(...) with the instance's
//      thirteen attributes; self._current_cache_key = expected;
//      self._is_loaded = True.
//
// generate
//   1. self.load() when no model is attached or the configuration changed
//      (self._current_cache_key differs from self._get_cache_key()).
//   2. When self.model is still None: returns [].
//   3. The host's normalize_audio(audio), then the engine call, one at a
//      time per engine model: self.model.generate(input=, is_final=True,
//      then return_raw_text=True, or sentence_timestamp=True in speaker
//      mode, then language= when it is not empty), logged first.
//   4. A false result gives [].
//   5. A non-empty list: self._fix_sentence_timestamps(item) for each item.
//   6. Speaker mode, a non-empty list: each item's "spk_list" is made from
//      its "sentence_info" (spk, text, start and end of each sentence), and
//      the count of segments logged.
//   7. The result must be a list (or None) and is returned.
//   8. An Exception in steps 3 to 7 is logged as "Error generating offline
//      transcription: " + str(e) and raised as RuntimeError("FunASR离线识别失败: "
//      + str(e)) from it.
//
// transcribe
//   1. result = self.generate(audio, is_final=is_final, language=language).
//   2. A non-empty result gives result[0].get("text", ""); else "".
//
// stream_generate
//   1. self.generate(audio, is_final=is_final, language=language).
//
// reset: does nothing.
#include "binding/classes.h"
#include "engine/engine_call.h"
#include "engine/local_model.h"
#include "repair/repair_py.h"
#include "binding/support.h"

#include <cstddef>
#include <iterator>

namespace drevant {

namespace {

// ---------------------------------------------------------------------------
// Declarations: the default made when the class is created, then the
// members as the type stub declares them.

// The default of model_type: the host constant, read once when the class is
// created; it must be a str (or None).
Ref default_model_type(PyObject *globals) {
    Ref model_types = global(globals, N.ModelType);
    if (!model_types) {
        return {};
    }
    Ref value = getattr(model_types.get(), N.PARAFORMER_FUNASR);
    if (!value) {
        return {};
    }
    if (value.get() != Py_None && !PyUnicode_CheckExact(value.get())) {
        PyErr_Format(PyExc_TypeError, "ModelType.PARAFORMER_FUNASR must be str, not %s",
                     Py_TYPE(value.get())->tp_name);
        return {};
    }
    return value;
}

#include "offline_asr.h"

// ---------------------------------------------------------------------------
// Sentence timestamp repair.

Ref offline_fix_sentence_timestamps_impl(const Def &def, PyObject *result_item) {
    return repair_py::fix_sentence_timestamps(def.globals(), result_item);
}

// Its local functions, made with it.

Ref offline_is_content_char_impl(const Def &, PyObject *ch) {
    return repair_py::is_content_char(ch);
}

// Outside a repair there are no word timestamps to read from.
Ref offline_get_ts_ms_impl(const Def &, PyObject * /*ts_index*/, PyObject * /*field*/) {
    return none();
}

Ref offline_normalize_for_match_impl(const Def &, PyObject *s) {
    return repair_py::normalize_for_match(s);
}

// ---------------------------------------------------------------------------
// Set-up and model acquisition.

// Reads self.<name> for each name, in order; false at the first failure.
template <std::size_t K>
bool read_attrs(PyObject *self, PyObject *const (&names)[K], Ref (&out)[K]) {
    for (std::size_t i = 0; i < K; ++i) {
        out[i] = getattr(self, names[i]);
        if (!out[i]) {
            return false;
        }
    }
    return true;
}

// The key of one configuration: seven fields joined by "_", then "_ts".
// Each field enters as its str().
Ref config_key(PyObject *model, PyObject *revision, PyObject *device, PyObject *spk,
               PyObject *spk_revision, PyObject *vad, PyObject *punc) {
    return Ref::steal(PyUnicode_FromFormat("%S_%S_%S_%S_%S_%S_%S_ts", model, revision, device, spk,
                                           spk_revision, vad, punc));
}

Ref offline_init_impl(const Def &def, PyObject *self, PyObject *model_type, PyObject *model,
                      PyObject *model_path, PyObject *revision, PyObject *device,
                      PyObject *language, PyObject *spk_model, PyObject *spk_model_path,
                      PyObject *spk_revision, bool enable_spk, PyObject *vad_model,
                      PyObject *vad_model_path, PyObject *vad_revision, PyObject *punc_model,
                      PyObject *punc_model_path, PyObject *punc_revision) {
    if (!init_base(def, self, model, revision, device, model_type, language)) {
        return {};
    }
    // Speaker mode needs a speaker model name; a path alone does not count.
    PyObject *speaker = enable_spk && PyUnicode_GET_LENGTH(spk_model) > 0 ? Py_True : Py_False;
    const struct {
        PyObject *name;
        PyObject *value;
    } fields[] = {
        {N.model_path, model_path},
        {N.spk_model, spk_model},
        {N.spk_model_path, spk_model_path},
        {N.spk_revision, spk_revision},
        {N.language, language},
        {N.enable_spk, speaker},
        {N.vad_model, vad_model},
        {N.vad_model_path, vad_model_path},
        {N.vad_revision, vad_revision},
        {N.punc_model, punc_model},
        {N.punc_model_path, punc_model_path},
        {N.punc_revision, punc_revision},
        {N._current_cache_key, Py_None},
    };
    for (const auto &f : fields) {
        if (!setattr(self, f.name, f.value)) {
            return {};
        }
    }
    return none();
}

// Step 3 of _get_or_create_model: constructs the engine model of one
// configuration (class lock held) and stores it in the class cache under key.
//
// The four references as the configuration gives them, and as the engine
// gets them (local_model resolved them); the log lines keep the former.
struct References {
    PyObject *model, *spk, *vad, *punc;
};

bool construct_engine_model(PyObject *cls, PyObject *globals, PyObject *key,
                            const References &actual, const References &for_engine,
                            PyObject *revision, PyObject *device, PyObject *spk_revision) {
    PyObject *const actual_spk = actual.spk, *const actual_vad = actual.vad,
                    *const actual_punc = actual.punc;
    if (!log(globals, N.info,
             Ref::steal(PyUnicode_FromFormat("Creating new FunASR offline model: %U on %U",
                                             actual.model, device)))) {
        return false;
    }
    const bool vad = PyUnicode_GET_LENGTH(actual_vad) > 0;
    const bool punc = PyUnicode_GET_LENGTH(actual_punc) > 0;
    const bool spk = PyUnicode_GET_LENGTH(actual_spk) > 0;
    if (vad) {
        if (!log(globals, N.info,
                 Ref::steal(PyUnicode_FromFormat("Loading VAD model: %U", actual_vad)))) {
            return false;
        }
    }
    if (punc) {
        if (!log(globals, N.info,
                 Ref::steal(PyUnicode_FromFormat("Loading punctuation model: %U", actual_punc)))) {
            return false;
        }
    }
    if (spk) {
        if (!log(globals, N.info,
                 Ref::steal(PyUnicode_FromFormat("Loading speaker model: %U:%U", actual_spk,
                                                 spk_revision)))) {
            return false;
        }
    }
    Ref engine = global(globals, N.AutoModel);
    if (!engine) {
        return false;
    }
    // The fixed keywords, then each attached sub-model.
    Ref model =
        call(engine.get(), kw<"model">(for_engine.model), kw<"model_revision">(revision),
             kw<"device">(device), kw<"disable_update">(Py_True), kw<"timestamp">(Py_True),
             kw_if<"vad_model">(vad, for_engine.vad), kw_if<"punc_model">(punc, for_engine.punc),
             kw_if<"spk_model">(spk, for_engine.spk));
    if (!model) {
        return false;
    }
    Ref store = getattr(cls, N._model_cache);
    if (!store || PyObject_SetItem(store.get(), key, model.get()) < 0) {
        return false;
    }
    return log(globals, N.info,
               Ref::steal(PyUnicode_FromFormat("FunASR offline model %U loaded on %U", actual.model,
                                               device)));
}

// vad_revision and punc_revision are taken and left unread: neither enters
// the key nor reaches the engine.
Ref offline_get_or_create_model_impl(const Def &def, PyObject *cls, PyObject *model_name,
                                     PyObject *revision, PyObject *device, PyObject *spk_model,
                                     PyObject *spk_revision, PyObject *vad_model,
                                     PyObject * /*vad_revision*/, PyObject *punc_model,
                                     PyObject * /*punc_revision*/, PyObject *model_path,
                                     PyObject *spk_model_path, PyObject *vad_model_path,
                                     PyObject *punc_model_path) {
    PyObject *globals = def.globals();
    // Steps 1 and 2.
    Ref name = or_default(model_name, "paraformer-zh");
    Ref rev = or_default(revision, "v2.0.4");
    Ref dev = or_default(device, "cpu");
    if (!name || !rev || !dev) {
        return {};
    }
    PyObject *actual = effective(model_path, name.get());
    PyObject *actual_spk = effective(spk_model_path, spk_model);
    PyObject *actual_vad = effective(vad_model_path, vad_model);
    PyObject *actual_punc = effective(punc_model_path, punc_model);
    Ref key =
        config_key(actual, rev.get(), dev.get(), actual_spk, spk_revision, actual_vad, actual_punc);
    if (!key) {
        return {};
    }
    // Steps 3 and 4.
    return acquire_cached(cls, key.get(), [&] {
        using local_model::for_engine;
        Ref model = for_engine("model_path", model_path, "model", name.get());
        Ref vad =
            model ? for_engine("vad_model_path", vad_model_path, "vad_model", vad_model) : Ref();
        Ref punc =
            vad ? for_engine("punc_model_path", punc_model_path, "punc_model", punc_model) : Ref();
        Ref spk =
            punc ? for_engine("spk_model_path", spk_model_path, "spk_model", spk_model) : Ref();
        return spk && construct_engine_model(cls, globals, key.get(),
                                             {actual, actual_spk, actual_vad, actual_punc},
                                             {model.get(), spk.get(), vad.get(), punc.get()},
                                             rev.get(), dev.get(), spk_revision);
    });
}

// The path attribute when it is true, else the name attribute.
Ref effective_attr(PyObject *self, PyObject *path_name, PyObject *name_name) {
    Ref path = getattr(self, path_name);
    if (!path) {
        return {};
    }
    int use_path = PyObject_IsTrue(path.get());
    if (use_path < 0) {
        return {};
    }
    return use_path ? path : getattr(self, name_name);
}

Ref offline_get_cache_key_impl(const Def &, PyObject *self) {
    Ref actual = effective_attr(self, N.model_path, N.model_name);
    Ref spk = actual ? effective_attr(self, N.spk_model_path, N.spk_model) : Ref();
    Ref vad = spk ? effective_attr(self, N.vad_model_path, N.vad_model) : Ref();
    Ref punc = vad ? effective_attr(self, N.punc_model_path, N.punc_model) : Ref();
    if (!punc) {
        return {};
    }
    PyObject *const names[] = {N.revision, N.device, N.spk_revision};
    Ref v[3];
    if (!read_attrs(self, names, v)) {
        return {};
    }
    return config_key(actual.get(), v[0].get(), v[1].get(), spk.get(), v[2].get(), vad.get(),
                      punc.get());
}

// self._current_cache_key == key, by its truth value; -1 on error.
int current_key_matches(PyObject *self, PyObject *key) {
    Ref current = getattr(self, N._current_cache_key);
    if (!current) {
        return -1;
    }
    Ref same = Ref::steal(PyObject_RichCompare(current.get(), key, Py_EQ));
    return same ? PyObject_IsTrue(same.get()) : -1;
}

// Step 3 of load.
bool log_loading(PyObject *self, PyObject *globals, bool reloading) {
    if (reloading) {
        Ref spk = getattr(self, N.spk_model);
        return spk && log(globals, N.info,
                          Ref::steal(PyUnicode_FromFormat(
                              "Reloading FunASR offline model due to config change: spk_model=%S",
                              spk.get())));
    }
    PyObject *const names[] = {N.model_name, N.revision,  N.device,
                               N.language,   N.spk_model, N.spk_revision};
    Ref v[6];
    if (!read_attrs(self, names, v)) {
        return false;
    }
    return log(globals, N.info,
               Ref::steal(PyUnicode_FromFormat(
                   "Loading FunASR offline model: %S, %S, %S, %S, %S, %S", v[0].get(), v[1].get(),
                   v[2].get(), v[3].get(), v[4].get(), v[5].get())));
}

// Step 4 of load: acquire(self.model_name, self.revision, ...), each
// parameter of _get_or_create_model after `cls` passed the instance's
// attribute of the same name, in the order of its table.
Ref acquire_configured(PyObject *acquire, PyObject *self) {
    constexpr std::size_t kCount = std::size(get_or_create_model_params) - 1;
    Ref values[kCount];
    PyObject *stack[1 + kCount];  // a spare slot in front (vectorcall)
    for (std::size_t i = 0; i < kCount; ++i) {
        Ref name = Ref::steal(PyUnicode_InternFromString(get_or_create_model_params[1 + i].name));
        values[i] = name ? getattr(self, name.get()) : Ref();
        if (!values[i]) {
            return {};
        }
        stack[1 + i] = values[i].get();
    }
    return vectorcall(acquire, VectorcallArgs{stack + 1, kCount, kCount, nullptr});
}

Ref offline_load_impl(const Def &def, PyObject *self) {
    // Steps 1 and 2.
    Ref expected = call_method(self, N._get_cache_key);
    if (!expected) {
        return {};
    }
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    const bool attached = model.get() != Py_None;
    if (attached) {
        int same = current_key_matches(self, expected.get());
        if (same < 0) {
            return {};
        }
        if (same) {
            if (!setattr(self, N._is_loaded, Py_True)) {
                return {};
            }
            return none();
        }
    }
    if (!log_loading(self, def.globals(), attached)) {
        return {};
    }
    // Step 4.
    Ref acquire = getattr(self, N._get_or_create_model);
    model = acquire ? acquire_configured(acquire.get(), self) : Ref();
    if (!model || !setattr(self, N.model, model.get()) ||
        !setattr(self, N._current_cache_key, expected.get()) ||
        !setattr(self, N._is_loaded, Py_True)) {
        return {};
    }
    return none();
}

// ---------------------------------------------------------------------------
// Recognition.

// bool(self.enable_spk); -1 on error.
int speaker_mode(PyObject *self) {
    Ref enable = getattr(self, N.enable_spk);
    return enable ? PyObject_IsTrue(enable.get()) : -1;
}

// isinstance(result, list) and len(result) > 0; -1 on error.
int has_items(PyObject *result) {
    if (!PyList_Check(result)) {
        return 0;
    }
    Py_ssize_t n = PyObject_Size(result);
    return n < 0 ? -1 : n > 0;
}

// Step 3 of generate: the engine's answer for the normalised audio, from
// self.model.generate.
Ref run_engine(PyObject *self, PyObject *globals, PyObject *audio, PyObject *language) {
    Ref normalize = global(globals, N.normalize_audio);
    if (!normalize) {
        return {};
    }
    Ref input = call(normalize.get(), audio);
    if (!input) {
        return {};
    }
    int speaker = speaker_mode(self);
    if (speaker < 0) {
        return {};
    }
    const bool with_language = PyUnicode_GET_LENGTH(language) > 0;
    if (!log(globals, N.info,
             Ref::steal(
                 PyUnicode_FromFormat("Generating transcription with language: %U", language)))) {
        return {};
    }
    Ref model = getattr(self, N.model);
    Ref generate = model ? getattr(model.get(), N.generate) : Ref();
    if (!generate) {
        return {};
    }
    // Plain text, or the sentence timestamps in speaker mode; the language
    // only when one is asked for.
    return engine_call(model.get(), generate.get(), kw<"input">(input.get()),
                       kw<"is_final">(Py_True), kw_if<"return_raw_text">(!speaker, Py_True),
                       kw_if<"sentence_timestamp">(speaker, Py_True),
                       kw_if<"language">(with_language, language));
}

// Step 5 of generate: self._fix_sentence_timestamps(item) for every item of
// the result.
bool repair_items(PyObject *self, PyObject *result) {
    Ref it = Ref::steal(PyObject_GetIter(result));
    if (!it) {
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!call_method(self, N._fix_sentence_timestamps, item.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// {"spk": ..., "text": ..., "start": ..., "end": ...} read through the
// sentence's own get().
Ref speaker_segment(PyObject *sentence) {
    PyObject *const keys[] = {N.spk, N.text, N.start, N.end};
    PyObject *const defaults[] = {K.int_zero, N.empty, K.int_zero, K.int_zero};
    Ref values[4];
    for (std::size_t i = 0; i < 4; ++i) {
        values[i] = call_method(sentence, N.get, keys[i], defaults[i]);
        if (!values[i]) {
            return {};
        }
    }
    Ref segment = Ref::steal(PyDict_New());
    if (!segment) {
        return {};
    }
    for (std::size_t i = 0; i < 4; ++i) {
        if (PyDict_SetItem(segment.get(), keys[i], values[i].get()) < 0) {
            return {};
        }
    }
    return segment;
}

bool log_segment_count(PyObject *globals, Py_ssize_t n) {
    return log(globals, N.info,
               Ref::steal(PyUnicode_FromFormat("Speaker segments detected: %zd", n)));
}

// Speaker mode: item["spk_list"] from the item's sentences.
bool add_speaker_segments(PyObject *globals, PyObject *item) {
    Ref sentences = call_method(item, N.get, N.sentence_info);
    if (!sentences) {
        return false;
    }
    int any = PyObject_IsTrue(sentences.get());
    if (any < 0) {
        return false;
    }
    if (!any) {
        int has_list = PySequence_Contains(item, N.spk_list);
        if (has_list <= 0) {
            return has_list == 0;
        }
        Ref existing = Ref::steal(PyObject_GetItem(item, N.spk_list));
        Py_ssize_t n = existing ? PyObject_Size(existing.get()) : -1;
        return n >= 0 && log_segment_count(globals, n);
    }
    Ref segments = Ref::steal(PyList_New(0));
    Ref it = segments ? Ref::steal(PyObject_GetIter(sentences.get())) : Ref();
    if (!it) {
        return false;
    }
    while (Ref sentence = Ref::steal(PyIter_Next(it.get()))) {
        Ref segment = speaker_segment(sentence.get());
        if (!segment || PyList_Append(segments.get(), segment.get()) < 0) {
            return false;
        }
    }
    if (PyErr_Occurred() || PyObject_SetItem(item, N.spk_list, segments.get()) < 0) {
        return false;
    }
    return log_segment_count(globals, PyList_GET_SIZE(segments.get()));
}

// Step 6 of generate.
bool shape_items(PyObject *globals, PyObject *result) {
    Ref it = Ref::steal(PyObject_GetIter(result));
    if (!it) {
        return false;
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (!add_speaker_segments(globals, item.get())) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

// Steps 3 to 7 of generate, the guarded part: engine call, repair, speaker
// shaping and the return test.
Ref recognize(PyObject *self, PyObject *globals, PyObject *audio, PyObject *language) {
    Ref result = run_engine(self, globals, audio, language);
    if (!result) {
        return {};
    }
    int recognised = PyObject_IsTrue(result.get());
    if (recognised <= 0) {
        return recognised < 0 ? Ref() : Ref::steal(PyList_New(0));
    }
    int items = has_items(result.get());
    if (items < 0 || (items && !repair_items(self, result.get()))) {
        return {};
    }
    int speaker = speaker_mode(self);
    if (speaker < 0) {
        return {};
    }
    if (speaker) {
        items = has_items(result.get());
        if (items < 0 || (items && !shape_items(globals, result.get()))) {
            return {};
        }
    }
    if (!check_return(generate_spec, result.get())) {
        return {};
    }
    return result;
}

// is_final is not passed on: the engine call is always final.
Ref offline_generate_impl(const Def &def, PyObject *self, PyObject *audio, bool /*is_final*/,
                          PyObject *language) {
    // Step 1.
    Ref expected = call_method(self, N._get_cache_key);
    Ref model = expected ? getattr(self, N.model) : Ref();
    if (!model) {
        return {};
    }
    int stale = 1;
    if (model.get() != Py_None) {
        int same = current_key_matches(self, expected.get());
        if (same < 0) {
            return {};
        }
        stale = !same;
    }
    if (stale && !call_method(self, N.load)) {
        return {};
    }
    // Step 2.
    model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    if (model.get() == Py_None) {
        return Ref::steal(PyList_New(0));
    }
    // Steps 3 to 8.
    Ref result = recognize(self, def.globals(), audio, language);
    if (!result) {
        return reraise_as_runtime(
            def, "Error generating offline transcription: ", "FunASR离线识别失败: ");
    }
    return result;
}

// self.generate(audio, is_final=bool(is_final), language=language): step 1 of
// transcribe and of stream_generate.
Ref generate_through_instance(PyObject *self, PyObject *audio, bool is_final, PyObject *language) {
    return call_method(self, N.generate, audio, kw<"is_final">(is_final ? Py_True : Py_False),
                       kw<"language">(language));
}

Ref offline_transcribe_impl(const Def &, PyObject *self, PyObject *audio, bool is_final,
                            PyObject *language) {
    Ref result = generate_through_instance(self, audio, is_final, language);
    if (!result) {
        return {};
    }
    int any = PyObject_IsTrue(result.get());
    if (any < 0) {
        return {};
    }
    if (any) {
        Py_ssize_t n = PyObject_Size(result.get());
        if (n < 0) {
            return {};
        }
        if (n > 0) {
            Ref first = Ref::steal(PyObject_GetItem(result.get(), K.int_zero));
            if (!first) {
                return {};
            }
            return call_method(first.get(), N.get, N.text, N.empty);
        }
    }
    return Ref::borrow(N.empty);
}

Ref offline_stream_generate_impl(const Def &, PyObject *self, PyObject *audio, bool is_final,
                                 PyObject *language) {
    return generate_through_instance(self, audio, is_final, language);
}

Ref offline_reset_impl(const Def &, PyObject * /*self*/) { return none(); }

}  // namespace

Ref make_offline_class(PyObject *globals) { return make_class(globals, class_spec); }

}  // namespace drevant
