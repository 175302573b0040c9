// PunctuationModel: punctuation restoration of plain text.
//
// What each member does, in order (its parameters are the type stub's; the
// bodies below refer to these steps):
//
// __init__
//   1. Stores model (as model_name), revision and device; self.model = None.
//
// load
//   1. With a model attached: done.
//   2. The key is "<model_name>_<revision>_<device>".
//   3. Under self._cache_lock: a cached model becomes self.model; otherwise
//      logs "Loading punctuation model: ...", sets self.model =
//      AutoModel(model=, model_revision=, device=, disable_update=True),
//      stores it in self._model_cache under the key and logs "Punctuation
//      model loaded".
//
// generate
//   1. When self.model is None: self.load().
//   2. An empty text is returned as it is.
//   3. The threshold for the text's length: 0.1 below 10 code points, 0.2
//      below 20, 0.3 below 30, else 0.5.
//   4. When self.model is None: logs "Punctuation model is not loaded" and
//      returns the text.
//   5. The engine call, one at a time per engine model:
//      self.model.generate(input=text, punc_threshold=threshold).
//   6. A false or empty result gives the text.
//   7. punctuated = result[0].get("text", text).
//   8. When that equals the text and the text holds none of the marks
//      "。，！？,.!?;:", it is the text with "。" appended.
//   9. punctuated must be a str (or None) and is returned.
//  10. An Exception in steps 3 to 9 is logged as "Error adding punctuation: "
//      + str(e) and the text is returned.
#include "binding/classes.h"
#include "engine/engine_call.h"
#include "engine/local_model.h"
#include "binding/support.h"

namespace drevant {

namespace {

// The members as the type stub declares them: the typed bodies' prototypes
// and the thunks that call them, parameter tables and specs.
#include "punctuation.h"

// ---------------------------------------------------------------------------
// Set-up and model acquisition.

Ref punc_init_impl(const Def &, PyObject *self, PyObject *model, PyObject *revision,
                   PyObject *device) {
    if (!setattr(self, N.model_name, model) || !setattr(self, N.revision, revision) ||
        !setattr(self, N.device, device) || !setattr(self, N.model, Py_None)) {
        return {};
    }
    return none();
}

// The construction of load's step 3: builds the engine model of the
// instance's configuration and stores it as self.model and in the class
// cache under key. Runs with _cache_lock held.
bool construct_model(PyObject *self, PyObject *globals, PyObject *key) {
    Ref name = getattr(self, N.model_name);
    if (!name ||
        !log(globals, N.info,
             Ref::steal(PyUnicode_FromFormat("Loading punctuation model: %S", name.get())))) {
        return false;
    }
    Ref engine = global(globals, N.AutoModel);
    Ref model_name = engine ? getattr(self, N.model_name) : Ref();
    Ref revision = model_name ? getattr(self, N.revision) : Ref();
    Ref device = revision ? getattr(self, N.device) : Ref();
    if (!device) {
        return false;
    }
    // The name read now, as the engine gets it (expanded from a home
    // directory); load() refused one that names nothing before the log line.
    Ref for_engine = local_model::for_engine("model", model_name.get());
    Ref built = for_engine ? call(engine.get(), kw<"model">(for_engine.get()),
                                  kw<"model_revision">(revision.get()), kw<"device">(device.get()),
                                  kw<"disable_update">(Py_True))
                           : Ref();
    if (!built || !setattr(self, N.model, built.get())) {
        return false;
    }
    // self._model_cache[key] = self.model
    Ref model = getattr(self, N.model);
    Ref cache = model ? getattr(self, N._model_cache) : Ref();
    if (!cache || PyObject_SetItem(cache.get(), key, model.get()) < 0) {
        return false;
    }
    return log(globals, N.info, Ref::steal(PyUnicode_FromString("Punctuation model loaded")));
}

Ref punc_load_impl(const Def &def, PyObject *self) {
    PyObject *globals = def.globals();
    // Step 1.
    Ref current = getattr(self, N.model);
    if (!current) {
        return {};
    }
    if (current.get() != Py_None) {
        return none();
    }
    // Step 2.
    Ref name = getattr(self, N.model_name);
    Ref revision = name ? getattr(self, N.revision) : Ref();
    Ref device = revision ? getattr(self, N.device) : Ref();
    if (!device) {
        return {};
    }
    Ref key =
        Ref::steal(PyUnicode_FromFormat("%S_%S_%S", name.get(), revision.get(), device.get()));
    Ref lock = key ? getattr(self, N._cache_lock) : Ref();
    if (!lock) {
        return {};
    }
    // Step 3.
    Ref done = with_lock(lock.get(), [&]() -> Ref {
        Ref cache = getattr(self, N._model_cache);
        if (!cache) {
            return {};
        }
        int present = PySequence_Contains(cache.get(), key.get());
        if (present < 0) {
            return {};
        }
        if (present) {
            // self.model = self._model_cache[key]
            Ref store = getattr(self, N._model_cache);
            Ref cached = store ? Ref::steal(PyObject_GetItem(store.get(), key.get())) : Ref();
            if (!cached || !setattr(self, N.model, cached.get())) {
                return {};
            }
        } else if (!local_model::for_engine("model", name.get()) ||
                   !construct_model(self, globals, key.get())) {
            return {};
        }
        return none();
    });
    return done;
}

// ---------------------------------------------------------------------------
// Punctuation restoration.

// The marks whose presence means the text is already punctuated:
// "。，！？,.!?;:". The full-width colon and semicolon and the ideographic
// comma are deliberately not among them.
constexpr bool is_mark(Py_UCS4 ch) {
    switch (ch) {
    case ',':
    case '.':
    case '!':
    case '?':
    case ';':
    case ':':
    case 0x3002:
    case 0xFF0C:
    case 0xFF01:
    case 0xFF1F: return true;
    default: return false;
    }
}

template <class Char>
bool scan_for_mark(const Char *s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (is_mark(s[i])) {
            return true;
        }
    }
    return false;
}

bool has_mark(PyObject *text) {
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return scan_for_mark(static_cast<const Py_UCS1 *>(data), n);
    case PyUnicode_2BYTE_KIND: return scan_for_mark(static_cast<const Py_UCS2 *>(data), n);
    default: return scan_for_mark(static_cast<const Py_UCS4 *>(data), n);
    }
}

// Step 3 of generate: the engine's punc_threshold for a text of n code
// points.
Borrowed threshold_for(Py_ssize_t n) {
    return Borrowed(K.punc_thresholds[n < 10 ? 0 : n < 20 ? 1 : n < 30 ? 2 : 3]);
}

// Step 10 of generate, the handler around steps 3 to 9: an Exception is
// logged as "Error adding punctuation: " + str(e) and the input text comes
// back; an exit request or an interrupt stays raised. An error raised by the handler
// itself carries the caught one as its context, as in an except block.
Ref fall_back_to_text(const Def &def, PyObject *text) {
    Ref what;
    return catch_and_log(def, "Error adding punctuation: ", what) ? Ref::borrow(text) : Ref();
}

// result[0]. An exact list is read directly (its length was just checked and
// nothing has run since); anything else is indexed as Python indexes it.
Ref element_zero(PyObject *result) {
    if (PyList_CheckExact(result) && PyList_GET_SIZE(result) > 0) {
        return Ref::borrow(PyList_GET_ITEM(result, 0));
    }
    return Ref::steal(PyObject_GetItem(result, K.int_zero));
}

// first.get("text", text). An exact dict is looked up directly, which is what
// dict.get does.
Ref text_entry(PyObject *first, PyObject *text) {
    if (PyDict_CheckExact(first)) {
        PyObject *found = PyDict_GetItemWithError(first, N.text);
        if (found == nullptr && PyErr_Occurred()) {
            return {};
        }
        return Ref::borrow(found ? found : text);
    }
    return call_method(first, N.get, N.text, text);
}

// Steps 6 to 9 of generate: the punctuated text read from the engine's
// result for `text`, or an empty Ref with an error set.
Ref read_punctuated(PyObject *result, PyObject *text) {
    // Step 6.
    const int truth = PyObject_IsTrue(result);
    if (truth < 0) {
        return {};
    }
    if (!truth) {
        return Ref::borrow(text);
    }
    const Py_ssize_t size = PyObject_Length(result);
    if (size < 0) {
        return {};
    }
    if (size == 0) {
        return Ref::borrow(text);
    }
    // Step 7.
    Ref first = element_zero(result);
    if (!first) {
        return {};
    }
    Ref punctuated = text_entry(first.get(), text);
    if (!punctuated) {
        return {};
    }
    // Step 8.
    Ref same = Ref::steal(PyObject_RichCompare(punctuated.get(), text, Py_EQ));
    const int unchanged = same ? PyObject_IsTrue(same.get()) : -1;
    if (unchanged < 0) {
        return {};
    }
    if (unchanged && !has_mark(text)) {
        punctuated = Ref::steal(PyUnicode_Concat(text, K.full_stop));
        if (!punctuated) {
            return {};
        }
    }
    // Step 9.
    if (!check_return(generate_spec, punctuated.get())) {
        return {};
    }
    return punctuated;
}

// Steps 3 to 9 of generate: the engine call, then its result read; the
// punctuated text, or an empty Ref with an error set.
Ref punctuate(PyObject *self, PyObject *globals, PyObject *text) {
    // Step 3.
    Borrowed threshold = threshold_for(PyUnicode_GET_LENGTH(text));
    // Step 4.
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    if (model.get() == Py_None) {
        if (!log(globals, N.error,
                 Ref::steal(PyUnicode_FromString("Punctuation model is not loaded")))) {
            return {};
        }
        return Ref::borrow(text);
    }
    // Step 5.
    model = getattr(self, N.model);
    Ref generate = model ? getattr(model.get(), N.generate) : Ref();
    if (!generate) {
        return {};
    }
    Ref result = engine_call(model.get(), generate.get(), kw<"input">(text),
                             kw<"punc_threshold">(threshold));
    if (!result) {
        return {};
    }
    // Steps 6 to 9.
    return read_punctuated(result.get(), text);
}

// The language is taken and left unread: the engine call takes none.
Ref punc_generate_impl(const Def &def, PyObject *self, PyObject *text, PyObject * /*language*/) {
    // Steps 1 and 2.
    Ref model = getattr(self, N.model);
    if (!model) {
        return {};
    }
    if (model.get() == Py_None && !call_method(self, N.load)) {
        return {};
    }
    if (PyUnicode_GET_LENGTH(text) == 0) {
        return Ref::borrow(text);
    }
    // Steps 3 to 10.
    Ref punctuated = punctuate(self, def.globals(), text);
    if (!punctuated) {
        return fall_back_to_text(def, text);
    }
    return punctuated;
}

}  // namespace

Ref make_punctuation_class(PyObject *globals) { return make_class(globals, class_spec); }

}  // namespace drevant
