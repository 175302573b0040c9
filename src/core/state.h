// The module's process-wide state that the rooms share, in one struct, as a
// CPython module keeps its module state: the names, the constants and the
// module namespace, which live from the first import to the end of the
// process. The module is loaded into one interpreter per process, so there
// is one state per process. It is constant-initialised (all zero) before any
// of the module's code runs, and nothing in it is ever released: the
// interpreter may have ended before the process does. A room's own state
// (the engine threads' hub, the engine locks' registry and fork counters,
// the batching setting and verdicts, the audio side's NumPy) is a struct of
// its own in the file that uses it, kept under the same rules.
#pragma once

#include "core/constants.h"
#include "core/ref.h"

namespace drevant {

class KeywordTuples;

// clang-format off
#define DREVANT_NAMES(X)                                                                    \
    X(model) X(model_name) X(revision) X(device) X(model_path) X(language) X(chunk_size)     \
    X(encoder_chunk_look_back) X(decoder_chunk_look_back) X(hotwords) X(disable_update)      \
    X(cache) X(_is_loaded) X(spk_model) X(spk_model_path) X(spk_revision) X(enable_spk)      \
    X(vad_model) X(vad_model_path) X(vad_revision) X(punc_model) X(punc_model_path)          \
    X(punc_revision) X(_current_cache_key) X(_get_or_create_model) X(load) X(_normalize_audio) \
    X(generate) X(_get_cache_key) X(_fix_sentence_timestamps) X(get) X(acquire) X(release)   \
    X(info) X(debug) X(error) X(flatten) X(astype) X(dtype) X(ndim) X(size) X(clip) X(max)   \
    X(abs) X(int16) X(float32) X(float64) X(ndarray) X(np) X(logger) X(ModelType)            \
    X(AutoModel) X(normalize_audio) X(PARAFORMER_FUNASR) X(threading) X(Lock) X(timestamp)   \
    X(text) X(sentence_info) X(spk_list) X(spk) X(start) X(end) X(_model_cache)              \
    X(_model_cache_lock) X(_cache_lock) X(strip) X(replace) X(lower) X(Thread) X(isspace)    \
    X(isfinite) X(count_nonzero) X(warning) X(input) X(is_final) X(plan) X(check)           \
    X(run) X(modules) X(self) X(kind)
// clang-format on

// Interned (and so immortal) strings, made once per process (support.h: N).
struct Names {
#define DREVANT_DECLARE_NAME(n) PyObject *n;
    DREVANT_NAMES(DREVANT_DECLARE_NAME)
#undef DREVANT_DECLARE_NAME
    PyObject *init;         // "__init__"
    PyObject *dunder_name;  // "__name__"
    PyObject *empty;        // ""
};

// Every other object the bodies use unchanged from call to call: numbers and
// strings (the keyword names of the calls are declared where each call is
// made, call.h). Made once, at module exec, after the names (an import fails
// there, cleanly, when one cannot be made) and kept for the life of the
// process (support.h: K).
struct Constants {
    // Numbers.
    PyObject *int_zero;            // 0
    PyObject *int_one;             // 1
    PyObject *minus_one;           // -1.0
    PyObject *one;                 // 1.0
    PyObject *int16_scale;         // 2**-15
    PyObject *silence;             // the silence gate's threshold
    PyObject *punc_thresholds[4];  // 0.1 0.2 0.3 0.5

    // Strings.
    PyObject *full_stop;           // "\u3002"
    PyObject *engine_thread_name;  // the name of every engine thread
    // Each folded mark and its replacement, as one-character interned strings.
    PyObject *folded_marks[kFoldedMarkCount][2];
};

struct State {
    Names names;          // support.h: N
    Constants constants;  // support.h: K
    bool constants_made;  // K and the keyword name tuples are made
    // call.h: the shapes of call, linked as the module's code is loaded
    // (before module exec makes their tuples).
    KeywordTuples *keyword_tuples;
    // module.cpp: the module namespace (strong), for what runs on no member's
    // behalf (an engine thread's log lines).
    PyObject *globals;
};

extern constinit State g_state;

}  // namespace drevant
