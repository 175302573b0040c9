// ParaformerOfflineASR: the offline recognizer.
#include "classes.h"
#if __has_include("repair_py.h")
#include "repair_py.h"
#define DREVANT_HAVE_REPAIR 1
#endif
#include "support.h"

namespace drevant {

namespace {

PyObject *not_yet(const Call &c) {
    PyErr_Format(PyExc_NotImplementedError, "%U is not available yet", c.fn->qualname);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Sentence timestamp repair and its local helpers.

#ifdef DREVANT_HAVE_REPAIR
PyObject *fix_sentence_timestamps(const Call &c) {
    return repair::fix_sentence_timestamps(c.globals(), c[0]);
}

PyObject *local_is_content_char(const Call &c) { return repair::is_content_char(c[0]); }

PyObject *local_normalize_for_match(const Call &c) { return repair::normalize_for_match(c[0]); }
#else
#define fix_sentence_timestamps not_yet
#define local_is_content_char not_yet
#define local_normalize_for_match not_yet
#endif

// Outside a repair there are no word timestamps to read from.
PyObject *local_get_ts_ms(const Call &) { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// The class surface.

// The default of model_type: the host constant, read once when the class is
// created; it must be a str (or None).
PyObject *default_model_type(PyObject *globals) {
    Ref model_types = global(globals, N.ModelType);
    if (!model_types) {
        return nullptr;
    }
    Ref value = getattr(model_types.get(), N.PARAFORMER_FUNASR);
    if (!value) {
        return nullptr;
    }
    if (value.get() != Py_None && !PyUnicode_CheckExact(value.get())) {
        PyErr_Format(PyExc_TypeError, "ModelType.PARAFORMER_FUNASR must be str, not %s",
                     Py_TYPE(value.get())->tp_name);
        return nullptr;
    }
    return value.release();
}

constexpr Param init_params[] = {
    {"self"},
    {"model_type", Kind::Str, "str", dmake(default_model_type)},
    {"model", Kind::Str, "str", dstr("paraformer-zh")},
    {"model_path", Kind::Str, "str", dstr("")},
    {"revision", Kind::Str, "str", dstr("v2.0.4")},
    {"device", Kind::Str, "str", dstr("cpu")},
    {"language", Kind::Str, "str", dstr("")},
    {"spk_model", Kind::Str, "str", dstr("")},
    {"spk_model_path", Kind::Str, "str", dstr("")},
    {"spk_revision", Kind::Str, "str", dstr("v2.0.4")},
    {"enable_spk", Kind::Bool, "bool", dbool(false)},
    {"vad_model", Kind::Str, "str", dstr("")},
    {"vad_model_path", Kind::Str, "str", dstr("")},
    {"vad_revision", Kind::Str, "str", dstr("v2.0.4")},
    {"punc_model", Kind::Str, "str", dstr("")},
    {"punc_model_path", Kind::Str, "str", dstr("")},
    {"punc_revision", Kind::Str, "str", dstr("v2.0.4")},
};

constexpr Param fix_params[] = {
    {"result_item", Kind::Dict, "Dict[str, Any]"},
};

constexpr Param acquire_params[] = {
    {"cls"},
    {"model_name", Kind::Str, "str", dstr("")},
    {"revision", Kind::Str, "str", dstr("")},
    {"device", Kind::Str, "str", dstr("")},
    {"spk_model", Kind::Str, "str", dstr("")},
    {"spk_revision", Kind::Str, "str", dstr("")},
    {"vad_model", Kind::Str, "str", dstr("")},
    {"vad_revision", Kind::Str, "str", dstr("")},
    {"punc_model", Kind::Str, "str", dstr("")},
    {"punc_revision", Kind::Str, "str", dstr("")},
    {"model_path", Kind::Str, "str", dstr("")},
    {"spk_model_path", Kind::Str, "str", dstr("")},
    {"vad_model_path", Kind::Str, "str", dstr("")},
    {"punc_model_path", Kind::Str, "str", dstr("")},
};

constexpr Param self_only[] = {{"self"}};

constexpr Param recognize_params[] = {
    {"self"},
    {"audio", Kind::Any, "np.ndarray"},
    {"is_final", Kind::Bool, "bool", dbool(false)},
    {"language", Kind::Str, "str", dstr("zh")},
};

constexpr Param content_char_params[] = {{"ch", Kind::Any, "str"}};
constexpr Param ts_ms_params[] = {
    {"ts_index", Kind::Any, "int"},
    {"field", Kind::Any, "int", dint(0)},
};
constexpr Param normalize_params[] = {{"s", Kind::Any, "str"}};

const FuncSpec content_char_spec = {
    "_is_content_char",
    "ParaformerOfflineASR._fix_sentence_timestamps.<locals>._is_content_char",
    nullptr, content_char_params, "bool", Ret::Any, local_is_content_char,
};

const FuncSpec ts_ms_spec = {
    "_get_ts_ms", "ParaformerOfflineASR._fix_sentence_timestamps.<locals>._get_ts_ms",
    "Safely get timestamp value. field: 0=start, 1=end.",
    ts_ms_params, "Any", Ret::Any, local_get_ts_ms,
};

const FuncSpec normalize_spec = {
    "_normalize_for_match",
    "ParaformerOfflineASR._fix_sentence_timestamps.<locals>._normalize_for_match",
    "Normalize text for fuzzy matching: full-width punctuation to half-width, lower-case.",
    normalize_params, "str", Ret::Any, local_normalize_for_match,
};

const FuncSpec *const fix_locals[] = {&content_char_spec, &ts_ms_spec, &normalize_spec};

const FuncSpec init_spec = {
    "__init__", "ParaformerOfflineASR.__init__",
    "Initialize FunASR offline ASR.\n"
    "\n"
    "Args:\n"
    "    model: Model name\n"
    "    model_path: Local model path (if empty, uses model name to download from ModelScope)\n"
    "    revision: Model revision\n"
    "    device: Device to use\n"
    "    spk_model: Speaker diarization model name\n"
    "    spk_model_path: Local speaker model path\n"
    "    spk_revision: Speaker model revision\n"
    "    enable_spk: Whether to enable speaker diarization\n"
    "    vad_model: VAD model name\n"
    "    vad_model_path: Local VAD model path\n"
    "    vad_revision: VAD model revision\n"
    "    punc_model: Punctuation model name\n"
    "    punc_model_path: Local punctuation model path\n"
    "    punc_revision: Punctuation model revision",
    init_params, nullptr, Ret::Any, not_yet,
};

const FuncSpec fix_spec = {
    "_fix_sentence_timestamps", "ParaformerOfflineASR._fix_sentence_timestamps",
    "Fix sentence_info timestamps using the global word-level timestamp field.\n"
    "\n"
    "FunASR internally splits long audio via VAD and merges segment results.\n"
    "The top-level 'timestamp' (word-level) is correctly offset during merge,\n"
    "but 'sentence_info' start/end may not be. This function re-aligns\n"
    "sentence_info boundaries against the global word-level timestamps.\n"
    "\n"
    "Note: FunASR word-level timestamps usually skip punctuation marks,\n"
    "so text length and timestamp length may differ.",
    fix_params, "None", Ret::Any, fix_sentence_timestamps, fix_locals,
};

const FuncSpec acquire_spec = {
    "_get_or_create_model", "ParaformerOfflineASR._get_or_create_model",
    "Get or create cached model.",
    acquire_params, "Optional[AutoModel]", Ret::Any, not_yet,
};

const FuncSpec cache_key_spec = {
    "_get_cache_key", "ParaformerOfflineASR._get_cache_key",
    "Get cache key for current configuration.",
    self_only, "str", Ret::Str, not_yet,
};

const FuncSpec load_spec = {
    "load", "ParaformerOfflineASR.load", "Load the model.",
    self_only, nullptr, Ret::Any, not_yet,
};

const FuncSpec transcribe_spec = {
    "transcribe", "ParaformerOfflineASR.transcribe",
    "Transcribe audio (offline mode).\n"
    "\n"
    "Args:\n"
    "    audio: Audio data\n"
    "    is_final: Whether this is the final chunk\n"
    "    language: Language code for ASR\n"
    "\n"
    "Returns:\n"
    "    Transcribed text",
    recognize_params, "str", Ret::Str, not_yet,
};

const FuncSpec generate_spec = {
    "generate", "ParaformerOfflineASR.generate",
    "Generate transcription.\n"
    "\n"
    "Args:\n"
    "    audio: Complete audio data\n"
    "    is_final: Whether this is the final chunk\n"
    "    language: Language code for ASR\n"
    "\n"
    "Returns:\n"
    "    List of transcription results with optional speaker info",
    recognize_params, "List[Dict[str, Any]]", Ret::List, not_yet,
};

const FuncSpec stream_generate_spec = {
    "stream_generate", "ParaformerOfflineASR.stream_generate",
    "Streaming transcription (not supported for offline model).",
    recognize_params, "List[Dict[str, Any]]", Ret::List, not_yet,
};

const FuncSpec reset_spec = {
    "reset", "ParaformerOfflineASR.reset", "Reset (no-op for offline model).",
    self_only, nullptr, Ret::Any, not_yet,
};

}  // namespace

Ref make_offline_class(PyObject *globals) {
    Ref base = global(globals, Ref::steal(PyUnicode_InternFromString("BaseASR")).get());
    if (!base) {
        return {};
    }
    ClassBuilder b(globals, "ParaformerOfflineASR", base.get());
    if (!b.ok() ||
        !add_cache_attributes(b, globals, "ParaformerOfflineASR", "FunASR offline ASR model.",
                              "_model_cache_lock") ||
        !b.method(init_spec) || !b.staticmethod(fix_spec) || !b.classmethod(acquire_spec) ||
        !b.method(cache_key_spec) || !b.method(load_spec) || !b.method(transcribe_spec) ||
        !b.method(generate_spec) || !b.method(stream_generate_spec) || !b.method(reset_spec)) {
        return {};
    }
    return b.finish();
}

}  // namespace drevant
