// Helpers shared by the class bodies: interned names and the other objects
// made once at module exec, module-level name lookup, calls with keywords,
// logging through the host's logger, the class locks, and the re-raise of
// recognition errors as RuntimeError.
#pragma once

#include "binding.h"
#include "ref.h"

#include <cstddef>
#include <exception>
#include <initializer_list>

namespace drevant {

// clang-format off
#define DREVANT_NAMES(X)                                                                    \
    X(model) X(model_name) X(revision) X(device) X(model_path) X(model_type) X(language)     \
    X(chunk_size) X(encoder_chunk_look_back) X(decoder_chunk_look_back) X(hotwords)          \
    X(disable_update) X(cache) X(_is_loaded) X(spk_model) X(spk_model_path) X(spk_revision)  \
    X(enable_spk) X(vad_model) X(vad_model_path) X(vad_revision) X(punc_model)               \
    X(punc_model_path) X(punc_revision) X(_current_cache_key) X(_get_or_create_model)        \
    X(load) X(_normalize_audio) X(generate) X(_get_cache_key) X(_fix_sentence_timestamps)    \
    X(get) X(acquire) X(release) X(info) X(debug) X(error) X(flatten) X(astype) X(dtype)     \
    X(ndim) X(size) X(clip) X(max) X(abs) X(int16) X(float32) X(float64) X(ndarray) X(np)    \
    X(logger) X(ModelType) X(AutoModel) X(normalize_audio) X(PARAFORMER_FUNASR) X(threading) \
    X(Lock) X(input) X(is_final) X(sentence_timestamp) X(return_raw_text) X(hotword)         \
    X(model_revision) X(log_level) X(timestamp) X(punc_threshold) X(text) X(sentence_info)   \
    X(spk_list) X(spk) X(start) X(end) X(_model_cache) X(_model_cache_lock) X(_cache_lock)   \
    X(strip) X(replace) X(lower) X(BaseASR) X(Thread) X(target) X(name) X(daemon)
// clang-format on

struct Names {
#define DREVANT_DECLARE_NAME(n) PyObject *n;
    DREVANT_NAMES(DREVANT_DECLARE_NAME)
#undef DREVANT_DECLARE_NAME
    PyObject *init;         // "__init__"
    PyObject *dunder_name;  // "__name__"
    PyObject *empty;        // ""
};

// Interned (and so immortal) strings, made once per process.
extern Names N;
bool init_names();

// The number of folded punctuation marks (repair.h's folded_marks).
inline constexpr std::size_t kFoldedMarks = 15;

// Every other object the bodies use unchanged from call to call: the keyword
// names of the calls they make (each tuple in the order of its call), and
// numbers and strings. Made once, at module exec, after the names (an import
// fails there, cleanly, when one cannot be made) and kept for the life of the
// process.
struct Constants {
    // Keyword names.
    PyObject *base_init_kw;          // model revision device model_type language
    PyObject *is_final_language_kw;  // is_final language: self.generate(audio, ...)
    PyObject *stream_engine_kw;      // model model_revision device disable_update log_level
    PyObject *stream_recognize_kw;   // input cache is_final chunk_size encoder_chunk_look_back
                                     // decoder_chunk_look_back hotword language
                                     // sentence_timestamp
    // model model_revision device disable_update timestamp, then vad_model,
    // punc_model and spk_model where bit 1, 2 and 4 of the index is set.
    PyObject *offline_engine_kw[8];
    // input is_final, then return_raw_text (bit 2 clear) or sentence_timestamp
    // (bit 2 set), then language where bit 1 is set.
    PyObject *offline_recognize_kw[4];
    PyObject *punc_engine_kw;    // model model_revision device disable_update
    PyObject *punc_generate_kw;  // input punc_threshold
    PyObject *thread_kw;         // target name daemon: threading.Thread(...)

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
    PyObject *folded_marks[kFoldedMarks][2];
};

extern Constants K;
// Makes K; false with an exception set. Needs the names.
bool init_constants();

// A module-level name as the body of a Python function reads it: the module
// namespace, then the builtins; NameError when neither has it.
Ref global(PyObject *globals, PyObject *name);

Ref getattr(PyObject *obj, PyObject *name);
bool setattr(PyObject *obj, PyObject *name, PyObject *value);

// A new tuple of the interned names, in order.
PyObject *kwnames(std::initializer_list<PyObject *> names);

// The most arguments (positional and keyword values) a call below passes.
inline constexpr std::size_t kMaxCallArgs = 16;

// callable(*positional, **dict(zip(names, keyword values))), as one vectorcall.
Ref call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *names = nullptr);
Ref call_method(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args,
                PyObject *names = nullptr);

// logger.<level>(message), the logger read from the module namespace now.
bool log(PyObject *globals, PyObject *level, PyObject *message);
bool log(PyObject *globals, PyObject *level, Ref message);

// `except Exception as e: logger.error(log_prefix + str(e))` in the body of
// member c, with an exception set. An exception that is not an Exception
// (an exit request, an interrupt) is left raised and the result is empty.
// Otherwise the caught exception is returned, with str(e) in `text`, its
// traceback holding the member's frame, and no error is set; when the
// handler itself fails, that error is set, with the caught one as its
// context, and the result is empty.
Ref catch_and_log(const Call &c, const char *log_prefix, Ref &text);

// Sets the error raised inside the handler of `caught` (one is set now) with
// `caught` as its context, as in an except block.
void fail_in_handler(Ref caught);

// The handler above, then RuntimeError(message_prefix + str(e)) raised from
// the caught exception. Returns NULL.
PyObject *reraise_as_runtime(const Call &c, const char *log_prefix, const char *message_prefix);

// Runs body with the lock held (lock.acquire() / lock.release(), the lock's
// own methods); the lock is released however body ends.
template <class Body>
Ref with_lock(PyObject *lock, Body &&body) {
    Ref got = call_method(lock, N.acquire, {});
    if (!got) {
        return {};
    }
    Ref result;
    try {
        result = body();
    } catch (const std::exception &) {
        // A native failure inside the body (turned into a Python error by
        // the binding layer) must not leave the class lock held. A thread
        // that the interpreter ends at exit (ref.h) is not caught: it
        // unwinds without the interpreter lock and releases nothing.
        PyObject *pending = PyErr_GetRaisedException();
        Ref released = call_method(lock, N.release, {});
        if (!released) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
        throw;
    }
    PyObject *pending = result ? nullptr : PyErr_GetRaisedException();
    Ref released = call_method(lock, N.release, {});
    if (!released) {
        if (pending != nullptr) {
            PyObject *now = PyErr_GetRaisedException();
            PyException_SetContext(now, pending);
            PyErr_SetRaisedException(now);
        }
        return {};
    }
    if (pending != nullptr) {
        PyErr_SetRaisedException(pending);
    }
    return result;
}

}  // namespace drevant
