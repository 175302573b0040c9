#include "support.h"

#include <cstddef>
#include <utility>

namespace drevant {

Names N;

bool init_names() {
    if (N.init != nullptr) {
        return true;
    }
#define DREVANT_INTERN_NAME(n)                      \
    if ((N.n = PyUnicode_InternFromString(#n)) == nullptr) { \
        return false;                               \
    }
    DREVANT_NAMES(DREVANT_INTERN_NAME)
#undef DREVANT_INTERN_NAME
    N.empty = PyUnicode_InternFromString("");
    N.init = PyUnicode_InternFromString("__init__");
    return N.init != nullptr && N.empty != nullptr;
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

PyObject *kwnames(std::initializer_list<const char *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (t == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (const char *n : names) {
        PyObject *s = PyUnicode_InternFromString(n);
        if (s == nullptr) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i++, s);
    }
    return t;
}

namespace {
constexpr std::size_t kMaxArgs = 16;
}

Ref call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *names) {
    // One spare slot in front lets the callee prepend a bound instance.
    PyObject *stack[kMaxArgs + 1];
    std::size_t n = 0;
    for (PyObject *a : args) {
        stack[1 + n++] = a;
    }
    std::size_t nkw = names ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0;
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                          (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

Ref call_method(PyObject *obj, PyObject *name, std::initializer_list<PyObject *> args,
                PyObject *names) {
    PyObject *stack[kMaxArgs + 1];
    stack[0] = obj;
    std::size_t n = 0;
    for (PyObject *a : args) {
        stack[1 + n++] = a;
    }
    std::size_t nkw = names ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0;
    return Ref::steal(PyObject_VectorcallMethod(name, stack, (1 + n - nkw), names));
}

bool log(PyObject *globals, PyObject *level, PyObject *message) {
    if (message == nullptr) {
        return false;
    }
    Ref logger = global(globals, N.logger);
    if (!logger) {
        return false;
    }
    return static_cast<bool>(call_method(logger.get(), level, {message}));
}

bool log(PyObject *globals, PyObject *level, Ref message) { return log(globals, level, message.get()); }

void fail_in_handler(Ref caught) {
    PyObject *now = PyErr_GetRaisedException();
    if (now != caught.get()) {
        PyException_SetContext(now, caught.release());
    }
    PyErr_SetRaisedException(now);
}

Ref catch_and_log(PyObject *globals, const char *log_prefix, Ref &text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return {};
    }
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    text = Ref::steal(PyObject_Str(caught.get()));
    if (!text ||
        !log(globals, N.error, Ref::steal(PyUnicode_FromFormat("%s%U", log_prefix, text.get())))) {
        fail_in_handler(std::move(caught));
        return {};
    }
    return caught;
}

PyObject *reraise_as_runtime(PyObject *globals, const char *log_prefix, const char *message_prefix) {
    Ref text;
    Ref caught = catch_and_log(globals, log_prefix, text);
    if (!caught) {
        return nullptr;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat("%s%U", message_prefix, text.get()));
    Ref err = message ? Ref::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.get())) : Ref();
    if (!err) {
        fail_in_handler(std::move(caught));
        return nullptr;
    }
    PyException_SetCause(err.get(), Ref(caught).release());
    PyException_SetContext(err.get(), caught.release());
    PyErr_SetRaisedException(err.release());
    return nullptr;
}

}  // namespace drevant
