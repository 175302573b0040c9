// The setting, the pass module and the verdicts of several streams' chunks in
// one engine pass (see stream_batching.h).
#include "engine/stream_batching.h"

#include "engine/engine_call.h"
#include "engine/engine_lock.h"
#include "stream_batch_source.h"
#include "binding/support.h"

#include <atomic>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace drevant::stream_batching {

// What is known of one engine model.
enum class State : unsigned char {
    Pending,  // being made, on the thread that holds the model's lock
    Batches,
    Alone,
};

struct Entry {
    Ref weak;                  // a weak reference to the model, or none
    PyObject *key = nullptr;   // a model that takes no weak reference; never followed
    unsigned long generation;  // fork_generation() when made
    State state = State::Pending;
};

// With the interpreter lock. Models are few (each a loaded engine): a short
// list searched from the front serves.
struct Verdicts {
    std::vector<std::unique_ptr<Entry>> entries;
};

// The process-wide state of batching, constant-initialised (all zero)
// before any code runs and never released: the most stream calls one engine
// pass may take, the private module of the batched pass (strong, compiled on
// first use) and the verdicts on the engine models seen so far.
struct BatchingState {
    std::atomic<int> max_streams;
    PyObject *pass_module;
    Verdicts *verdicts;
};

constinit BatchingState g_batching{};

namespace {

constexpr const char *kModuleName = "models.drevant._stream_batch";

Verdicts &verdicts() {
    if (g_batching.verdicts == nullptr) {
        g_batching.verdicts = new Verdicts();  // never freed, as the hub
    }
    return *g_batching.verdicts;
}

// ---------------------------------------------------------------------------
// The pass module.

// Enters the module's source into linecache under its file name, so that a
// traceback through the pass shows its lines. Best effort.
void register_lines(PyObject *text) {
    Ref linecache =
        Ref::steal(PyImport_ImportModuleLevel("linecache", nullptr, nullptr, nullptr, 0));
    Ref cache = linecache ? Ref::steal(PyObject_GetAttrString(linecache.get(), "cache")) : Ref();
    Ref lines = cache ? Ref::steal(PyUnicode_Splitlines(text, 1)) : Ref();
    Ref file = lines ? Ref::steal(PyUnicode_FromString(embedded::stream_batch_file)) : Ref();
    Ref entry = file ? Ref::steal(Py_BuildValue("(nOOO)", PyUnicode_GET_LENGTH(text), Py_None,
                                                lines.get(), file.get()))
                     : Ref();
    if (!entry || PyObject_SetItem(cache.get(), file.get(), entry.get()) < 0) {
        PyErr_Clear();
    }
}

// Compiles and runs the embedded source as a fresh module, registered in
// sys.modules under kModuleName (taken out again when its code raises).
Ref compile_module() {
    std::string source;
    try {
        for (const char *piece : embedded::stream_batch_pieces) {
            source += piece;
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return {};
    }
    Ref code = Ref::steal(Py_CompileStringExFlags(source.c_str(), embedded::stream_batch_file,
                                                  Py_file_input, nullptr, -1));
    Ref name = code ? Ref::steal(PyUnicode_FromString(kModuleName)) : Ref();
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    Ref file = module ? Ref::steal(PyUnicode_FromString(embedded::stream_batch_file)) : Ref();
    if (!file) {
        return {};
    }
    PyObject *ns = PyModule_GetDict(module.get());
    PyObject *modules = PyImport_GetModuleDict();
    if (PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(ns, "__file__", file.get()) < 0 ||
        PyDict_SetItem(modules, name.get(), module.get()) < 0) {
        return {};
    }
    Ref ran = Ref::steal(PyEval_EvalCode(code.get(), ns, ns));
    if (!ran) {
        PyObject *error = PyErr_GetRaisedException();
        if (PyDict_DelItem(modules, name.get()) < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(error);
        return {};
    }
    Ref text = Ref::steal(PyUnicode_FromString(source.c_str()));
    if (text) {
        register_lines(text.get());
    } else {
        PyErr_Clear();
    }
    return module;
}

// The pass module, compiled on first use; null with an exception set.
Ref pass_module() {
    if (g_batching.pass_module == nullptr) {
        Ref made = compile_module();
        if (!made) {
            return {};
        }
        if (g_batching.pass_module == nullptr) {  // else made meanwhile, on another thread
            g_batching.pass_module = made.release();
        }
    }
    return Ref::borrow(g_batching.pass_module);
}

// The pass module's plan(model): a batcher, or the reason (a str) why not;
// null with an exception set.
Ref plan(PyObject *model) {
    Ref module = pass_module();
    Ref fn = module ? getattr(module.get(), N.plan) : Ref();
    return fn ? call(fn.get(), model) : Ref();
}

// ---------------------------------------------------------------------------
// Verdicts.

// Whether weak still refers to model; `dead` when it refers to nothing.
bool refers_to(PyObject *weak, PyObject *model, bool &dead) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *referent = nullptr;
    const int got = PyWeakref_GetRef(weak, &referent);  // cannot fail on a weak reference
    dead = got <= 0;
    const bool same = referent == model;
    Py_XDECREF(referent);
    return same;
#else
    PyObject *referent = PyWeakref_GetObject(weak);  // borrowed
    dead = referent == Py_None;
    return referent == model;
#endif
}

// Takes out the entry at i; its reference is let go of here.
void erase(Verdicts &v, std::size_t i) {
    const Ref weak = std::move(v.entries[i]->weak);
    v.entries.erase(v.entries.begin() + static_cast<std::ptrdiff_t>(i));
}

// model's entry, or null. Drops on the way the entries of models that are
// gone, and those left pending in the parent of a forked child (the thread
// that made them is not in the child).
Entry *find(PyObject *model) {
    Verdicts &v = verdicts();
    const unsigned long now = fork_generation();
    Entry *found = nullptr;
    for (std::size_t i = 0; i < v.entries.size();) {
        Entry &e = *v.entries[i];
        bool dead = false;
        const bool same = e.weak ? refers_to(e.weak.get(), model, dead) : e.key == model;
        if (dead || (e.state == State::Pending && e.generation != now)) {
            erase(v, i);
            continue;
        }
        if (same) {
            found = &e;
        }
        ++i;
    }
    return found;
}

// A new pending entry for model; null with an exception set.
Entry *add(PyObject *model) {
    auto e = std::make_unique<Entry>();
    e->generation = fork_generation();
    e->weak = Ref::steal(PyWeakref_NewRef(model, nullptr));
    if (!e->weak) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            return nullptr;
        }
        PyErr_Clear();  // a model that takes none is known by its address
        e->key = model;
    }
    Verdicts &v = verdicts();
    v.entries.push_back(std::move(e));
    return v.entries.back().get();
}

// Whether entry is still listed (a forked child drops the entries its
// parent left pending, this thread's own among them when it forked).
bool listed(const Entry *entry) {
    for (const auto &e : verdicts().entries) {
        if (e.get() == entry) {
            return true;
        }
    }
    return false;
}

void remove(const Entry *entry) {
    Verdicts &v = verdicts();
    for (std::size_t i = 0; i < v.entries.size(); ++i) {
        if (v.entries[i].get() == entry) {
            erase(v, i);
            return;
        }
    }
}

// "<type> at <address>", for a model met first on its engine thread.
Ref describe(PyObject *model) {
    return Ref::steal(
        PyUnicode_FromFormat("FunASR model %s at %p", Py_TYPE(model)->tp_name, model));
}

// The reason the exception set now gives: "<what> raised <type>: <text>".
Ref reason_of_error(const char *what) {
    Ref error = Ref::steal(PyErr_GetRaisedException());
    return Ref::steal(
        PyUnicode_FromFormat("%s raised %s: %S", what, Py_TYPE(error.get())->tp_name, error.get()));
}

// The verdict on model, with the log line it calls for in `level` and
// `message`. An Exception from the pass module is a reason like any other;
// -1 with any other exception set (an interrupt: nothing is decided).
int judge(PyObject *model, PyObject *label, State &state, PyObject *&level, Ref &message) {
    Ref reason;
    level = N.info;
    state = State::Alone;
    Ref planned = plan(model);
    if (!planned) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return -1;
        }
        reason = reason_of_error("its plan");
    } else if (PyUnicode_Check(planned.get())) {
        reason = std::move(planned);
    } else {
        Ref checked = call_method(planned.get(), N.check);
        level = N.warning;
        if (!checked) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                return -1;
            }
            reason = reason_of_error("its self-check");
        } else if (checked.get() == Py_None) {
            state = State::Batches;
            return 0;
        } else {
            reason = Ref::steal(PyUnicode_FromFormat(
                "its batched pass differs from single calls: %S", checked.get()));
        }
    }
    Ref name = label != nullptr ? Ref::borrow(label) : describe(model);
    if (!reason || !name) {
        return -1;
    }
    message = Ref::steal(PyUnicode_FromFormat("%U does not batch: %U", name.get(), reason.get()));
    return message ? 0 : -1;
}

// The verdict on model, made now unless known: 1 it batches, 0 it does not
// (or it is being decided on this thread), -1 with an exception set.
int verdict(PyObject *model, PyObject *label) {
    if (const Entry *e = find(model)) {
        return e->state == State::Batches;
    }
    const Ref held = Ref::borrow(model);
    if (!engine_enter(model)) {
        return -1;
    }
    int result = -1;
    try {
        const InsideEngineCall inside;
        Entry *e = find(model);  // decided while this thread waited?
        if (e != nullptr) {
            result = e->state == State::Batches;
        } else if ((e = add(model)) != nullptr) {
            State state;
            PyObject *level;
            Ref message;
            const int judged = judge(model, label, state, level, message);
            if (!listed(e)) {
                result = judged < 0 ? -1 : 0;
            } else if (judged < 0) {
                remove(e);
            } else {
                e->state = state;
                result = state == State::Batches;
                // Still counted as inside an engine call: a logger that calls
                // into a model runs at once, here.
                if (message && !log(g_state.globals, level, message.get())) {
                    result = -1;
                }
            }
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        result = -1;
    }
    engine_leave(model);
    return result;
}

}  // namespace

int max_streams() noexcept { return g_batching.max_streams.load(std::memory_order_relaxed); }

void set_max_streams(int n) noexcept { g_batching.max_streams.store(n, std::memory_order_relaxed); }

bool prepare(PyObject *model, PyObject *label) {
    if (max_streams() < 2 || !engine_threads_enabled() || inside_engine_call() ||
        model == Py_None) {
        return true;
    }
    return verdict(model, label) >= 0;
}

bool batches(PyObject *model) {
    const int v = verdict(model, nullptr);
    if (v < 0) {
        PyErr_WriteUnraisable(model);
    }
    return v > 0;
}

bool is_engine_generate(PyObject *model, PyObject *generate) {
    if (!PyMethod_Check(generate) || PyMethod_GET_SELF(generate) != model) {
        return false;
    }
    Ref own =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(model)), N.generate));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    return own.get() == PyMethod_GET_FUNCTION(generate);
}

Ref run(PyObject *model, PyObject *calls) {
    Ref planned = plan(model);
    if (!planned) {
        return {};
    }
    if (PyUnicode_Check(planned.get())) {
        PyErr_Format(PyExc_RuntimeError, "the model does not batch: %U", planned.get());
        return {};
    }
    return call_method(planned.get(), N.run, calls);
}

}  // namespace drevant::stream_batching
