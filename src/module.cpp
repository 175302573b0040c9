// The module frame: multi-phase initialisation, the imports of the engine and
// the host objects, and the creation of the three classes.
#include "audio/audio_py.h"
#include "binding/classes.h"
#include "engine/engine_call.h"
#include "engine/stream_batching.h"
#include "binding/support.h"

#include <cstdint>

namespace drevant {

namespace {

// One module object per process. These are never released: the module
// cannot be unloaded, and nothing may be freed after the interpreter ends.
PyObject *g_module = nullptr;  // remembered by the exec step (strong)
std::int64_t g_interpreter = -1;

// The create step.
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) {
        return nullptr;
    }
    if (g_interpreter < 0) {
        g_interpreter = id;
    } else if (g_interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "models.drevant can be loaded into one interpreter per process only");
        return nullptr;
    }
    if (g_module != nullptr) {
        return Py_NewRef(g_module);
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    return PyModule_NewObject(name.get());
}

// `from <module> import <name>`: the attribute, else the submodule of that
// name; ImportError naming the missing name.
Ref import_from(PyObject *module, const char *module_name, const char *name) {
    Ref value = Ref::steal(PyObject_GetAttrString(module, name));
    if (value) {
        return value;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return {};
    }
    PyErr_Clear();
    Ref full = Ref::steal(PyUnicode_FromFormat("%s.%s", module_name, name));
    if (!full) {
        return {};
    }
    Ref sub = Ref::steal(PyImport_GetModule(full.get()));
    if (sub) {
        return sub;
    }
    if (PyErr_Occurred()) {
        return {};
    }
    Ref path = Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    if (!path) {
        PyErr_Clear();
    }
    Ref msg = path
                  ? Ref::steal(PyUnicode_FromFormat("cannot import name '%s' from '%s' (%U)", name,
                                                    module_name, path.get()))
                  : Ref::steal(PyUnicode_FromFormat(
                        "cannot import name '%s' from '%s' (unknown location)", name, module_name));
    Ref mod_name = Ref::steal(PyUnicode_FromString(module_name));
    if (!msg || !mod_name) {
        return {};
    }
    PyErr_SetImportError(msg.get(), mod_name.get(), path ? path.get() : nullptr);
    return {};
}

Ref import_module(PyObject *globals, const char *name, PyObject *fromlist) {
    Ref n = Ref::steal(PyUnicode_FromString(name));
    if (!n) {
        return {};
    }
    return Ref::steal(PyImport_ImportModuleLevelObject(n.get(), globals, nullptr, fromlist, 0));
}

// `import <name> [as <bind>]`
bool import_bind(PyObject *globals, const char *name, const char *bind) {
    Ref m = import_module(globals, name, nullptr);
    return m && PyDict_SetItemString(globals, bind, m.get()) == 0;
}

// `from <module> import <names...>`
bool import_names(PyObject *globals, const char *module,
                  std::initializer_list<const char *> names) {
    Ref fromlist = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) {
        return false;
    }
    Py_ssize_t i = 0;
    for (const char *n : names) {
        Ref s = Ref::steal(PyUnicode_FromString(n));
        if (!s) {
            return false;
        }
        PyTuple_SET_ITEM(fromlist.get(), i++, s.release());
    }
    Ref m = import_module(globals, module, fromlist.get());
    if (!m) {
        return false;
    }
    for (const char *n : names) {
        Ref v = import_from(m.get(), module, n);
        if (!v || PyDict_SetItemString(globals, n, v.get()) < 0) {
            return false;
        }
    }
    return true;
}

bool run_imports(PyObject *globals) {
    return import_bind(globals, "numpy", "np") &&
           import_names(globals, "typing", {"Dict", "List", "Any", "Optional"}) &&
           import_names(globals, "funasr", {"AutoModel"}) &&
           import_bind(globals, "threading", "threading") && import_bind(globals, "re", "re") &&
           import_names(globals, "velk_asr_log", {"logger"}) &&
           import_names(globals, "models.base_asr", {"BaseASR"}) &&
           import_names(globals, "utils.audio", {"normalize_audio"}) &&
           import_names(globals, "velk_asr_config", {"ModelType"});
}

// The module-level switches of the engine threads (engine_call.h) and of
// stream batching (stream_batching.h), as the type stub declares them.

#include "module.h"

Ref set_engine_threads_impl(const Def &, bool enabled) {
    set_engine_threads_enabled(enabled);
    return none();
}

Ref get_engine_threads_impl(const Def &) {
    return Ref::borrow(engine_threads_enabled() ? Py_True : Py_False);
}

Ref set_stream_batching_impl(const Def &, PyObject *max_streams) {
    int overflow = 0;
    const long n = PyLong_AsLongAndOverflow(max_streams, &overflow);
    if (n == -1 && PyErr_Occurred()) {
        return {};
    }
    if (overflow != 0 || n < 0 || n > stream_batching::kMaxStreams) {
        PyErr_Format(PyExc_ValueError,
                     "set_stream_batching() argument 'max_streams' must be from 0 to %d, not %R",
                     stream_batching::kMaxStreams, max_streams);
        return {};
    }
    stream_batching::set_max_streams(static_cast<int>(n));
    return none();
}

Ref get_stream_batching_impl(const Def &) {
    return Ref::steal(PyLong_FromLong(stream_batching::max_streams()));
}

bool bind_function(PyObject *globals, const FuncSpec &spec) {
    Ref fn = make_function(spec, globals);
    return fn && PyDict_SetItemString(globals, spec.name, fn.get()) == 0;
}

bool bind_class(PyObject *globals, const char *name, Ref (*make)(PyObject *)) {
    Ref cls = make(globals);
    return cls && PyDict_SetItemString(globals, name, cls.get()) == 0;
}

int exec_steps(PyObject *module) {
    if (!init_names() || !init_constants() || !binding_ready()) {
        return -1;
    }
    PyObject *modules = PyImport_GetModuleDict();
    Ref key = Ref::steal(PyUnicode_FromString("models.drevant"));
    if (!key) {
        return -1;
    }
    int present = PyDict_Contains(modules, key.get());
    if (present < 0 || (!present && PyDict_SetItem(modules, key.get(), module) < 0)) {
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);
    if (globals == nullptr || !run_imports(globals) || !audio_py::exec(globals)) {
        return -1;
    }
    g_state.globals = Py_NewRef(globals);
    if (!bind_class(globals, "ParaformerStreamASR", make_stream_class) ||
        !bind_class(globals, "ParaformerOfflineASR", make_offline_class) ||
        !bind_class(globals, "PunctuationModel", make_punctuation_class)) {
        return -1;
    }
    for (const FuncSpec *spec : module_functions) {
        if (!bind_function(globals, *spec)) {
            return -1;
        }
    }
    // The members' source is for tracebacks and inspect only: a linecache
    // that cannot take it fails no import (it is tried again when a member
    // raises).
    if (!register_source()) {
        PyErr_Clear();
    }
    return 0;
}

// The exec step.
int module_exec(PyObject *module) {
    if (g_module != nullptr) {
        if (g_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "models.drevant has already been imported; re-initialisation is not "
                        "supported");
        return -1;
    }
    g_module = Py_NewRef(module);
    if (exec_steps(module) < 0) {
        Py_CLEAR(g_module);  // a later import starts afresh
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "models.drevant",                    // m_name
    "FunASR-based ASR implementation.",  // m_doc
    0,                                   // m_size: the state is process-wide
    nullptr,                             // m_methods
    module_slots,
};

}  // namespace

}  // namespace drevant

PyMODINIT_FUNC PyInit_drevant() { return PyModuleDef_Init(&drevant::module_def); }
