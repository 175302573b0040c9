// The three classes of the module. Each make_* function creates its class
// from the module namespace at exec time (the names it needs are already
// bound there) and returns it. Below them: the parameter tables and member
// entries the classes share, and the helpers of their bodies.
#pragma once

#include "binding.h"
#include "support.h"

namespace drevant {

Ref make_stream_class(PyObject *globals);
Ref make_offline_class(PyObject *globals);
Ref make_punctuation_class(PyObject *globals);

// ---------------------------------------------------------------------------
// Shared parameter tables and member entries.

// A member that takes its instance only.
inline constexpr Param self_only[] = {{"self"}};

struct SelfArg {
    DREVANT_ARG(self_only, self);
};

// The recognizers' generate, stream_generate and transcribe.
inline constexpr Param recognize_params[] = {
    {"self"},
    {"audio", Kind::Any, "np.ndarray"},
    {"is_final", Kind::Bool, "bool", dbool(false)},
    {"language", Kind::Str, "str", dstr("zh")},
};

struct RecognizeArg {
    DREVANT_ARG(recognize_params, self);
    DREVANT_ARG(recognize_params, audio);
    DREVANT_ARG(recognize_params, is_final);
    DREVANT_ARG(recognize_params, language);
};

// A member taking the recognition parameters, with its return convention.
constexpr FuncSpec recognition_member(const char *name, const char *qualname, const char *doc,
                                      const char *returns, Ret ret, Body body) {
    return {.name = name,
            .qualname = qualname,
            .doc = doc,
            .params = recognize_params,
            .return_annotation = returns,
            .ret = ret,
            .body = body};
}

// A recognizer's generate or stream_generate: a list of result dicts (or
// None) back. Name, doc string and body are the class's own.
constexpr FuncSpec results_member(const char *name, const char *qualname, const char *doc,
                                  Body body) {
    return recognition_member(name, qualname, doc, "List[Dict[str, Any]]", Ret::List, body);
}

// A recognizer's transcribe: a str (or None) back.
constexpr FuncSpec transcribe_member(const char *qualname, const char *doc, Body body) {
    return recognition_member("transcribe", qualname, doc, "str", Ret::Str, body);
}

// A recognizer's reset: the instance only, no return annotation.
constexpr FuncSpec reset_member(const char *qualname, const char *doc, Body body) {
    return {.name = "reset", .qualname = qualname, .doc = doc, .params = self_only, .body = body};
}

// ---------------------------------------------------------------------------
// Helpers of the bodies.

// The class attributes every class starts with: `_model_cache` (a new dict,
// annotated "Dict[str, AutoModel]") and a new threading.Lock under lock_name.
bool add_cache_attributes(ClassBuilder &b, PyObject *globals, const char *qualname, const char *doc,
                          const char *lock_name);

// super().__init__(model=..., revision=..., device=..., model_type=...,
// language=...) for the recognizer whose constructor `c` is running on
// `self`, in Python's order: the bound __init__ first, then the arguments. A
// null model_type stands for ModelType.PARAFORMER_FUNASR, read at that point.
bool init_base(const Call &c, PyObject *self, PyObject *model, PyObject *revision, PyObject *device,
               PyObject *model_type, PyObject *language);

// `value` (an exact str) when it is not empty, else a new str of `fallback`.
Ref or_default(PyObject *value, const char *fallback);

// The effective model reference: the path when it is not empty, else the
// name (both exact str, borrowed from the caller).
inline Borrowed effective(PyObject *path, PyObject *name) {
    return Borrowed(PyUnicode_GET_LENGTH(path) > 0 ? path : name);
}

// The acquisition every recognizer class shares: under cls._model_cache_lock,
// construct(key) (which logs, builds the engine model and stores it in
// cls._model_cache) runs only when key is not in cls._model_cache; then the
// entry is looked up again and returned. There is no check outside the lock.
template <class Construct>
Ref acquire_cached(PyObject *cls, PyObject *key, Construct &&construct) {
    Ref lock = getattr(cls, N._model_cache_lock);
    if (!lock) {
        return {};
    }
    return with_lock(lock.get(), [&]() -> Ref {
        Ref cache = getattr(cls, N._model_cache);
        if (!cache) {
            return {};
        }
        const int present = PySequence_Contains(cache.get(), key);
        if (present < 0 || (!present && !construct())) {
            return {};
        }
        Ref cached = getattr(cls, N._model_cache);
        if (!cached) {
            return {};
        }
        return Ref::steal(PyObject_GetItem(cached.get(), key));
    });
}

}  // namespace drevant
