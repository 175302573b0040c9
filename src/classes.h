// The three classes of the module. Each make_* function creates its class
// from the module namespace at exec time (the names it needs are already
// bound there) and returns it.
#pragma once

#include "binding.h"

namespace drevant {

Ref make_stream_class(PyObject *globals);
Ref make_offline_class(PyObject *globals);
Ref make_punctuation_class(PyObject *globals);

// Remembers the NumPy module imported at exec time, for the audio fast path.
bool remember_numpy(PyObject *globals);

// The class attributes every class starts with: `_model_cache` (a new dict,
// annotated "Dict[str, AutoModel]") and a new threading.Lock under lock_name.
bool add_cache_attributes(ClassBuilder &b, PyObject *globals, const char *qualname,
                          const char *doc, const char *lock_name);

}  // namespace drevant
