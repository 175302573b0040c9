// Helpers shared by the class bodies: interned names and the other objects
// made once at module exec, module-level name lookup, calls with keywords,
// logging through the host's logger, the class locks, and the re-raise of
// recognition errors as RuntimeError.
#pragma once

#include "binding.h"
#include "constants.h"
#include "ref.h"

#include <cstddef>
#include <exception>
#include <type_traits>

namespace drevant {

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
    X(_model_cache_lock) X(_cache_lock) X(strip) X(replace) X(lower) X(BaseASR) X(Thread)   \
    X(isspace) X(isfinite) X(count_nonzero)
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

// Every other object the bodies use unchanged from call to call: numbers and
// strings (the keyword names of the calls are declared where each call is
// made, below). Made once, at module exec, after the names (an import fails
// there, cleanly, when one cannot be made) and kept for the life of the
// process.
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

extern Constants K;
// Makes K and the keyword name tuples of every call (KeywordTuples); false
// with an exception set. Needs the names.
bool init_constants();

// A module-level name as the body of a Python function reads it: the module
// namespace, then the builtins; NameError when neither has it.
Ref global(PyObject *globals, PyObject *name);

Ref getattr(PyObject *obj, PyObject *name);
bool setattr(PyObject *obj, PyObject *name, PyObject *value);

// ---------------------------------------------------------------------------
// Calls.
//
// A call names each keyword where it passes the value:
//     call(fn, x, kw<"cache">(cache), kw_if<"language">(has_language, language))
// is fn(x, cache=cache[, language=language]), as one vectorcall. Positional
// values come first, then the keywords, in the order the call lists them. The
// tuple of keyword names of each shape of call (one tuple per combination of
// the kw_if keywords it passes) is made once, at module exec
// (init_constants), so that an import fails there when one cannot be made.

// The most arguments (positional and keyword values) a call passes; checked
// while the program is compiled.
inline constexpr std::size_t kMaxCallArgs = 16;

// A keyword's name as a template argument: kw<"input">.
template <std::size_t L>
struct KeywordName {
    char text[L];
    consteval KeywordName(const char (&s)[L]) {
        for (std::size_t i = 0; i < L; ++i) {
            text[i] = s[i];
        }
    }
};

// A keyword argument: `value` passed as S=value.
template <KeywordName S>
struct Kw {
    static constexpr const char *name = S.text;
    static constexpr bool optional = false;
    PyObject *value;
};

// A keyword argument passed only when `present` (else left out of the call).
template <KeywordName S>
struct KwIf {
    static constexpr const char *name = S.text;
    static constexpr bool optional = true;
    PyObject *value;
    bool present;
};

template <KeywordName S>
constexpr Kw<S> kw(PyObject *value) {
    return {value};
}

template <KeywordName S>
constexpr KwIf<S> kw_if(bool present, PyObject *value) {
    return {value, present};
}

// The arguments of one call as vectorcall takes them: `values` holds the
// positional values, then the keyword values, and has a spare slot in front
// (values[-1]) that the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
// Borrowed for the duration of the call.
struct CallArgs {
    PyObject **values;
    std::size_t count;       // every value
    std::size_t positional;  // the positional ones among them
    PyObject *kwnames;       // tuple of the keyword names, or null
};

inline Ref vectorcall(PyObject *callable, const CallArgs &a) {
    return Ref::steal(PyObject_Vectorcall(
        callable, a.values, a.positional | PY_VECTORCALL_ARGUMENTS_OFFSET, a.kwnames));
}

namespace detail {

template <class T>
inline constexpr bool is_keyword = false;
template <KeywordName S>
inline constexpr bool is_keyword<Kw<S>> = true;
template <KeywordName S>
inline constexpr bool is_keyword<KwIf<S>> = true;

template <class T>
inline constexpr bool is_optional_keyword = false;
template <KeywordName S>
inline constexpr bool is_optional_keyword<KwIf<S>> = true;

// What a positional value stands for in the shape of a call.
struct Positional {
    static constexpr const char *name = nullptr;
    static constexpr bool optional = false;
};

template <class T>
using ShapeOf = std::conditional_t<is_keyword<T>, T, Positional>;

// Every keyword follows the positional values.
template <class... A>
consteval bool keywords_last() {
    constexpr bool keyword[] = {is_keyword<A>..., false};
    for (std::size_t i = 1; i < sizeof...(A); ++i) {
        if (keyword[i - 1] && !keyword[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// The keyword name tuples of every shape of call, made at module exec. Each
// shape has one, linked into a list when the module's code is loaded (no
// Python object is made then).
class KeywordTuples {
public:
    // At most this many kw_if keywords in one call (2**3 tuples).
    static constexpr std::size_t kMaxOptional = 3;

    KeywordTuples(const char *const *names, const bool *optional, std::size_t count) noexcept;
    KeywordTuples(const KeywordTuples &) = delete;
    KeywordTuples &operator=(const KeywordTuples &) = delete;

    // The names of the call that passes the optional keywords whose bits
    // (in the order of the call) are set in `present`.
    Borrowed names(unsigned present) const noexcept { return Borrowed(tuples_[present]); }

    // Makes the tuples of every shape; false with an exception set.
    static bool make_all();

private:
    bool make();

    const char *const *names_;
    const bool *optional_;
    std::size_t count_;
    PyObject *tuples_[1u << kMaxOptional] = {};
    KeywordTuples *next_;
};

namespace detail {

// The tuples of one shape of call, A... being the shapes of its arguments.
template <class... A>
struct Shape {
    static constexpr const char *names[] = {A::name..., nullptr};
    static constexpr bool optional[] = {A::optional..., false};
    static constexpr std::size_t kCount = (std::size_t{is_keyword<A>} + ... + 0);
    static constexpr std::size_t kOptional = (std::size_t{is_optional_keyword<A>} + ... + 0);
    static_assert(kOptional <= KeywordTuples::kMaxOptional, "too many kw_if keywords in one call");
    static inline KeywordTuples tuples{names + (sizeof...(A) - kCount),
                                       optional + (sizeof...(A) - kCount), kCount};
};

// The stack of one call: its values in order, behind a spare slot, and the
// names of the keywords passed.
template <class... A>
class ArgStack {
public:
    static constexpr std::size_t kCapacity = sizeof...(A);
    static_assert(kCapacity <= kMaxCallArgs, "more arguments than a call passes");
    static_assert(keywords_last<A...>(), "positional values come before the keywords");
    static constexpr std::size_t kPositional = (std::size_t{!is_keyword<A>} + ... + 0);

    explicit ArgStack(const A &...args) noexcept {
        (put(args), ...);
        if constexpr (kPositional < kCapacity) {
            kwnames_ = Shape<ShapeOf<A>...>::tuples.names(present_);
        }
    }
    ArgStack(const ArgStack &) = delete;
    ArgStack &operator=(const ArgStack &) = delete;

    // slot 0 is the spare one.
    PyObject **slots() noexcept { return slots_; }
    CallArgs args() noexcept { return {slots_ + 1, count_, kPositional, kwnames_}; }

private:
    template <class T>
    void put(const T &a) noexcept {
        if constexpr (is_optional_keyword<T>) {
            if (a.present) {
                slots_[1 + count_++] = a.value;
                present_ |= bit_;
            }
            bit_ <<= 1;
        } else if constexpr (is_keyword<T>) {
            slots_[1 + count_++] = a.value;
        } else {
            slots_[1 + count_++] = a;
        }
    }

    PyObject *slots_[1 + kCapacity];
    std::size_t count_ = 0;
    unsigned present_ = 0;
    unsigned bit_ = 1;
    PyObject *kwnames_ = nullptr;
};

}  // namespace detail

// callable(args...): positional values (PyObject *), then kw and kw_if
// keywords.
template <class... A>
Ref call(PyObject *callable, const A &...args) {
    detail::ArgStack<A...> stack(args...);
    return vectorcall(callable, stack.args());
}

// obj.name(args...), looked up as a method call does.
template <class... A>
Ref call_method(PyObject *obj, PyObject *name, const A &...args) {
    detail::ArgStack<A...> stack(args...);
    PyObject **slots = stack.slots();
    slots[0] = obj;
    const CallArgs a = stack.args();
    return Ref::steal(PyObject_VectorcallMethod(name, slots, 1 + a.positional, a.kwnames));
}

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
// the caught exception. Returns an empty Ref.
Ref reraise_as_runtime(const Call &c, const char *log_prefix, const char *message_prefix);

// Runs body with the lock held (lock.acquire() / lock.release(), the lock's
// own methods); the lock is released however body ends.
template <class Guarded>
Ref with_lock(PyObject *lock, Guarded &&body) {
    Ref got = call_method(lock, N.acquire);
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
        Ref released = call_method(lock, N.release);
        if (!released) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
        throw;
    }
    PyObject *pending = result ? nullptr : PyErr_GetRaisedException();
    Ref released = call_method(lock, N.release);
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
