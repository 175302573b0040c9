#include "support.h"

#include "audio_py.h"
#include "repair.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace drevant {

Names N;
Constants K;

bool init_names() {
    if (N.init != nullptr) {
        return true;
    }
// One spelling gives both the field and its text, so N._is_loaded holds "_is_loaded". The first
// failure ends the function with its exception set.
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

static_assert(std::size(repair::folded_marks) == kFoldedMarks);

// Stores a new object in its slot (replacing what an earlier, failed exec
// left there); false with an exception set when it could not be made.
bool keep(PyObject *&slot, PyObject *made) {
    Py_XSETREF(slot, made);
    return made != nullptr;
}

// A one-character interned string.
PyObject *interned_char(char32_t c) {
    PyObject *s = PyUnicode_FromOrdinal(static_cast<int>(c));
    if (s != nullptr) {
        PyUnicode_InternInPlace(&s);
    }
    return s;
}

// The engine construction's keywords of the offline recognizer, for one
// combination of attached sub-models (see Constants::offline_engine_kw).
PyObject *offline_engine_kwnames(unsigned which) {
    PyObject *names[8] = {N.model, N.model_revision, N.device, N.disable_update, N.timestamp};
    Py_ssize_t n = 5;
    if (which & 1u) {
        names[n++] = N.vad_model;
    }
    if (which & 2u) {
        names[n++] = N.punc_model;
    }
    if (which & 4u) {
        names[n++] = N.spk_model;
    }
    PyObject *tuple = PyTuple_New(n);
    if (tuple == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(names[i]));
    }
    return tuple;
}

bool make_keywords() {
    if (!keep(K.base_init_kw, kwnames({N.model, N.revision, N.device, N.model_type, N.language})) ||
        !keep(K.is_final_language_kw, kwnames({N.is_final, N.language})) ||
        !keep(K.stream_engine_kw,
              kwnames({N.model, N.model_revision, N.device, N.disable_update, N.log_level})) ||
        !keep(K.stream_recognize_kw,
              kwnames({N.input, N.cache, N.is_final, N.chunk_size, N.encoder_chunk_look_back,
                       N.decoder_chunk_look_back, N.hotword, N.language, N.sentence_timestamp})) ||
        !keep(K.punc_engine_kw, kwnames({N.model, N.model_revision, N.device, N.disable_update})) ||
        !keep(K.punc_generate_kw, kwnames({N.input, N.punc_threshold})) ||
        !keep(K.thread_kw, kwnames({N.target, N.name, N.daemon}))) {
        return false;
    }
    for (unsigned which = 0; which < std::size(K.offline_engine_kw); ++which) {
        if (!keep(K.offline_engine_kw[which], offline_engine_kwnames(which))) {
            return false;
        }
    }
    return keep(K.offline_recognize_kw[0], kwnames({N.input, N.is_final, N.return_raw_text})) &&
           keep(K.offline_recognize_kw[1],
                kwnames({N.input, N.is_final, N.return_raw_text, N.language})) &&
           keep(K.offline_recognize_kw[2], kwnames({N.input, N.is_final, N.sentence_timestamp})) &&
           keep(K.offline_recognize_kw[3],
                kwnames({N.input, N.is_final, N.sentence_timestamp, N.language}));
}

bool make_numbers() {
    constexpr double thresholds[4] = {0.1, 0.2, 0.3, 0.5};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!keep(K.punc_thresholds[i], PyFloat_FromDouble(thresholds[i]))) {
            return false;
        }
    }
    return keep(K.int_zero, PyLong_FromLong(0)) && keep(K.int_one, PyLong_FromLong(1)) &&
           keep(K.minus_one, PyFloat_FromDouble(-1.0)) && keep(K.one, PyFloat_FromDouble(1.0)) &&
           keep(K.int16_scale, PyFloat_FromDouble(3.0517578125e-05)) &&  // 2**-15
           keep(K.silence, PyFloat_FromDouble(audio_py::kSilence));
}

bool make_strings() {
    for (std::size_t i = 0; i < kFoldedMarks; ++i) {
        if (!keep(K.folded_marks[i][0], interned_char(repair::folded_marks[i].first)) ||
            !keep(K.folded_marks[i][1], interned_char(repair::folded_marks[i].second))) {
            return false;
        }
    }
    return keep(K.full_stop, PyUnicode_FromOrdinal(0x3002)) &&
           keep(K.engine_thread_name, PyUnicode_FromString("models.drevant engine"));
}

bool g_constants_made = false;

}  // namespace

bool init_constants() {
    if (g_constants_made) {
        return true;
    }
    g_constants_made = make_keywords() && make_numbers() && make_strings();
    return g_constants_made;
}

Ref global(PyObject *globals, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (v != nullptr) {
        return Ref::borrow(v);
    }
    // Null without an exception means the name is absent; a lookup that failed must not be hidden
    // behind the NameError below.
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

PyObject *kwnames(std::initializer_list<PyObject *> names) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (t == nullptr) {
        return nullptr;
    }
    Py_ssize_t i = 0;
    for (PyObject *n : names) {
        PyTuple_SET_ITEM(t, i++, Py_NewRef(n));
    }
    return t;
}

Ref call(PyObject *callable, std::initializer_list<PyObject *> args, PyObject *names) {
    // One spare slot in front lets the callee prepend a bound instance.
    PyObject *stack[kMaxCallArgs + 1];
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
    PyObject *stack[kMaxCallArgs + 1];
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

bool log(PyObject *globals, PyObject *level, Ref message) {
    return log(globals, level, message.get());
}

void fail_in_handler(Ref caught) {
    PyObject *now = PyErr_GetRaisedException();
    // An exception must not become its own context, which would form a cycle.
    if (now != caught.get()) {
        PyException_SetContext(now, caught.release());
    }
    PyErr_SetRaisedException(now);
}

Ref catch_and_log(const Call &c, const char *log_prefix, Ref &text) {
    // KeyboardInterrupt and SystemExit, for example, do not derive from Exception and stay
    // pending, unlogged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        return {};
    }
    c.trace_here();
    PyObject *globals = c.globals();
    // Takes the exception out of the thread state, so str() and the logger run with none pending.
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    text = Ref::steal(PyObject_Str(caught.get()));
    if (!text ||
        !log(globals, N.error, Ref::steal(PyUnicode_FromFormat("%s%U", log_prefix, text.get())))) {
        fail_in_handler(std::move(caught));
        return {};
    }
    return caught;
}

PyObject *reraise_as_runtime(const Call &c, const char *log_prefix, const char *message_prefix) {
    Ref text;
    Ref caught = catch_and_log(c, log_prefix, text);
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
