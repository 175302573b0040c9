// The three classes of the module. Each make_* function creates its class
// from the module namespace at exec time (the names it needs are already
// bound there) and returns it. Each class is declared by the type stub (its
// doc string, base, class lock and members, generated into a ClassSpec by
// tools/gen_members.py) and made by make_class. Below: the helpers of the
// classes' bodies.
#pragma once

#include "binding/binding.h"
#include "binding/support.h"

#include <span>

namespace drevant {

Ref make_stream_class(PyObject *globals);
Ref make_offline_class(PyObject *globals);
Ref make_punctuation_class(PyObject *globals);

// A class of the module, as the stub declares it.
struct ClassSpec {
    const char *name;  // also its qualified name
    const char *doc;
    const char *base;                     // the module-level name of its one base, or null: no base
    const char *lock;                     // the name of its class lock
    std::span<const MemberSpec> members;  // in definition order
};

// Creates the class as its class statement would: `__module__`,
// `__qualname__`, `__doc__`, `__annotations__`, `_model_cache` and the class
// lock (add_cache_attributes), then the members in order.
Ref make_class(PyObject *globals, const ClassSpec &spec);

// ---------------------------------------------------------------------------
// Helpers of the bodies.

// The class attributes every class starts with: `_model_cache` (a new dict,
// annotated "Dict[str, AutoModel]") and a new threading.Lock under lock_name.
bool add_cache_attributes(ClassBuilder &b, PyObject *globals, const char *qualname, const char *doc,
                          const char *lock_name);

// super().__init__(model=..., revision=..., device=..., model_type=...,
// language=...) for the recognizer whose constructor `def` is running on
// `self`, in Python's order: the bound __init__ first, then the arguments. A
// null model_type stands for ModelType.PARAFORMER_FUNASR, read at that point.
bool init_base(const Def &def, PyObject *self, PyObject *model, PyObject *revision,
               PyObject *device, PyObject *model_type, PyObject *language);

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
