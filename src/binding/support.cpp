#include "binding/support.h"

#include "core/constants.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace drevant {

bool init_names() {
    if (N.init != nullptr) {
        return true;
    }
#define DREVANT_INTERN_NAME(n)                               \
    if ((N.n = PyUnicode_InternFromString(#n)) == nullptr) { \
        return false;                                        \
    }
    DREVANT_NAMES(DREVANT_INTERN_NAME)
#undef DREVANT_INTERN_NAME
    N.empty = PyUnicode_InternFromString("");
    N.dunder_name = PyUnicode_InternFromString("__name__");
    N.init = PyUnicode_InternFromString("__init__");
    return N.init != nullptr && N.dunder_name != nullptr && N.empty != nullptr;
}

namespace {

// Stores a new object in its slot (replacing what an earlier, failed exec
// left there); false with an exception set when it could not be made.
bool keep(PyObject *&slot, Ref made) {
    const bool ok = static_cast<bool>(made);
    Py_XSETREF(slot, made.release());
    return ok;
}

// A one-character interned string.
Ref interned_char(char32_t c) {
    PyObject *s = PyUnicode_FromOrdinal(static_cast<int>(c));
    if (s != nullptr) {
        PyUnicode_InternInPlace(&s);
    }
    return Ref::steal(s);
}

bool make_numbers() {
    constexpr double thresholds[4] = {0.1, 0.2, 0.3, 0.5};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!keep(K.punc_thresholds[i], Ref::steal(PyFloat_FromDouble(thresholds[i])))) {
            return false;
        }
    }
    return keep(K.int_zero, Ref::steal(PyLong_FromLong(0))) &&
           keep(K.int_one, Ref::steal(PyLong_FromLong(1))) &&
           keep(K.minus_one, Ref::steal(PyFloat_FromDouble(-1.0))) &&
           keep(K.one, Ref::steal(PyFloat_FromDouble(1.0))) &&
           keep(K.int16_scale, Ref::steal(PyFloat_FromDouble(kInt16Scale))) &&
           keep(K.silence, Ref::steal(PyFloat_FromDouble(kSilence)));
}

bool make_strings() {
    for (std::size_t i = 0; i < kFoldedMarkCount; ++i) {
        if (!keep(K.folded_marks[i][0], interned_char(kFoldedMarks[i].first)) ||
            !keep(K.folded_marks[i][1], interned_char(kFoldedMarks[i].second))) {
            return false;
        }
    }
    return keep(K.full_stop, Ref::steal(PyUnicode_FromOrdinal(0x3002))) &&
           keep(K.engine_thread_name, Ref::steal(PyUnicode_FromString("models.drevant engine")));
}

}  // namespace

bool init_constants() {
    if (g_state.constants_made) {
        return true;
    }
    g_state.constants_made = make_numbers() && make_strings() && KeywordTuples::make_all();
    return g_state.constants_made;
}

Ref global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (v != nullptr) {
        return Ref::borrow(v);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v != nullptr) {
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

Ref getattr(PyObject *obj, PyObject *name) { return Ref::steal(PyObject_GetAttr(obj, name)); }

bool setattr(PyObject *obj, PyObject *name, PyObject *value) {
    return PyObject_SetAttr(obj, name, value) == 0;
}

bool log(PyObject *globals, PyObject *level, PyObject *message) {
    if (message == nullptr) {
        return false;
    }
    Ref logger = global(globals, N.logger);
    if (!logger) {
        return false;
    }
    return static_cast<bool>(call_method(logger.get(), level, message));
}

bool log(PyObject *globals, PyObject *level, Ref message) {
    return log(globals, level, message.get());
}

void fail_in_handler(Ref caught) {
    PyObject *now = PyErr_GetRaisedException();
    if (now != caught.get()) {
        PyException_SetContext(now, caught.release());
    }
    PyErr_SetRaisedException(now);
}

Ref catch_and_log(const Def &def, const char *log_prefix, Ref &text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return {};
    }
    def.trace_here();
    PyObject *globals = def.globals();
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    text = Ref::steal(PyObject_Str(caught.get()));
    if (!text ||
        !log(globals, N.error, Ref::steal(PyUnicode_FromFormat("%s%U", log_prefix, text.get())))) {
        fail_in_handler(std::move(caught));
        return {};
    }
    return caught;
}

Ref reraise_as_runtime(const Def &def, const char *log_prefix, const char *message_prefix) {
    Ref text;
    Ref caught = catch_and_log(def, log_prefix, text);
    if (!caught) {
        return {};
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%U", message_prefix, text.get()));
    Ref err = message ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get())) : Ref();
    if (!err) {
        fail_in_handler(std::move(caught));
        return {};
    }
    PyException_SetCause(err.get(), Ref(caught).release());
    PyException_SetContext(err.get(), caught.release());
    PyErr_SetRaisedException(err.release());
    return {};
}

}  // namespace drevant
