// The native function type and the class builder (see binding.h).
#include "binding.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstddef>
#include <cstring>
#include <new>

namespace drevant {

namespace {

constexpr std::size_t kMaxParams = 24;
// Converted int arguments are held for the call; no member has more than this
// many int parameters (checked when the function object is made).
constexpr std::size_t kMaxIntParams = 4;

const char *kind_name(Kind kind) {
    switch (kind) {
    case Kind::Str: return "str";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Int: return "int";
    default: return "object";
    }
}

PyTypeObject *kind_type(Kind kind) {
    switch (kind) {
    case Kind::Str: return &PyUnicode_Type;
    case Kind::List: return &PyList_Type;
    case Kind::Dict: return &PyDict_Type;
    default: return nullptr;
    }
}

// Attaches a note to the exception being raised (BaseException.add_note).
void add_note(const char *note) {
    PyObject *exc = PyErr_GetRaisedException();
    Ref res = Ref::steal(PyObject_CallMethod(exc, "add_note", "s", note));
    if (!res) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

// ---------------------------------------------------------------------------
// Argument errors, worded as Python words them for its own functions.

void too_many_positional(const FuncObject *f, Py_ssize_t given) {
    Py_ssize_t argcount = static_cast<Py_ssize_t>(f->spec->params.size());
    Ref sig;
    bool plural;
    if (f->ndefaults) {
        sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", argcount - f->ndefaults, argcount));
        plural = true;
    } else {
        sig = Ref::steal(PyUnicode_FromFormat("%zd", argcount));
        plural = argcount != 1;
    }
    if (!sig) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
                 f->qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void missing_arguments(const FuncObject *f, PyObject *const *slots) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) {
        return;
    }
    std::size_t n = f->spec->params.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i] == nullptr) {
            Ref quoted = Ref::steal(PyUnicode_FromFormat("'%U'", f->param_names[i]));
            if (!quoted || PyList_Append(names.get(), quoted.get()) < 0) {
                return;
            }
        }
    }
    Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref text;
    if (count == 1) {
        text = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else {
        Ref last = Ref::borrow(PyList_GET_ITEM(names.get(), count - 1));
        if (PyList_SetSlice(names.get(), count - 1, count, nullptr) < 0) {
            return;
        }
        Ref sep = Ref::steal(PyUnicode_FromString(", "));
        if (!sep) {
            return;
        }
        Ref head = Ref::steal(PyUnicode_Join(sep.get(), names.get()));
        if (!head) {
            return;
        }
        text = Ref::steal(PyUnicode_FromFormat(count == 2 ? "%U and %U" : "%U, and %U", head.get(),
                                               last.get()));
    }
    if (!text) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, count, count == 1 ? "" : "s", text.get());
}

void wrong_type(const FuncObject *f, std::size_t i, PyObject *value) {
    const Param &p = f->spec->params[i];
    PyErr_Format(PyExc_TypeError, "%U() argument '%s' must be %s, not %s", f->qualname, p.name,
                 kind_name(p.kind), Py_TYPE(value)->tp_name);
    PyTypeObject *expected = kind_type(p.kind);
    if (expected != nullptr && PyObject_TypeCheck(value, expected)) {
        add_note("subclasses of built-in types are not accepted; pass an exact instance");
    }
}

// Index of a keyword among the parameters, or -1.
Py_ssize_t find_param(const FuncObject *f, PyObject *key) {
    std::size_t n = f->spec->params.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (f->param_names[i] == key) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_Compare(f->param_names[i], key) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's own "Did you mean" choice for a misspelt keyword (3.13
// adds it to the message): the closest parameter name by a Levenshtein
// distance where a case change costs 1 and any other edit 2, at most a third
// of the characters involved changed; ties go to the earlier parameter.
constexpr std::size_t kMoveCost = 2;
constexpr std::size_t kCaseCost = 1;
constexpr std::size_t kMaxSuggestLen = 40;

std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) {
        return kMoveCost;
    }
    if (a == b) {
        return 0;
    }
    if (a >= 'A' && a <= 'Z') {
        a = static_cast<char>(a + ('a' - 'A'));
    }
    if (b >= 'A' && b <= 'Z') {
        b = static_cast<char>(b + ('a' - 'A'));
    }
    return a == b ? kCaseCost : kMoveCost;
}

std::size_t edit_distance(const char *a, std::size_t na, const char *b, std::size_t nb,
                          std::size_t max_cost) {
    while (na && nb && a[0] == b[0]) {
        ++a, ++b, --na, --nb;
    }
    while (na && nb && a[na - 1] == b[nb - 1]) {
        --na, --nb;
    }
    if (na == 0 || nb == 0) {
        return (na + nb) * kMoveCost;
    }
    if (na > kMaxSuggestLen || nb > kMaxSuggestLen) {
        return max_cost + 1;
    }
    if (nb < na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    if ((nb - na) * kMoveCost > max_cost) {
        return max_cost + 1;
    }
    std::size_t row[kMaxSuggestLen];
    for (std::size_t i = 0; i < na; ++i) {
        row[i] = (i + 1) * kMoveCost;
    }
    std::size_t result = 0;
    for (std::size_t bi = 0; bi < nb; ++bi) {
        std::size_t distance = result = bi * kMoveCost;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t i = 0; i < na; ++i) {
            std::size_t substitute = distance + substitution_cost(b[bi], a[i]);
            distance = row[i];
            std::size_t insert_delete = std::min(result, distance) + kMoveCost;
            result = std::min(insert_delete, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) {
            return max_cost + 1;
        }
    }
    return result;
}

PyObject *suggest_keyword(const FuncObject *f, PyObject *key) {
    Py_ssize_t nkey;
    const char *k = PyUnicode_AsUTF8AndSize(key, &nkey);
    if (k == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    for (std::size_t i = 0; i < f->spec->params.size(); ++i) {
        PyObject *name = f->param_names[i];
        if (PyUnicode_Compare(name, key) == 0) {
            continue;
        }
        Py_ssize_t nname;
        const char *n = PyUnicode_AsUTF8AndSize(name, &nname);
        if (n == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
        std::size_t max_distance = (static_cast<std::size_t>(nkey + nname) + 3) * kMoveCost / 6;
        max_distance = std::min(max_distance, best_distance - 1);
        std::size_t d = edit_distance(k, static_cast<std::size_t>(nkey), n,
                                      static_cast<std::size_t>(nname), max_distance);
        if (d > max_distance) {
            continue;
        }
        if (best == nullptr || d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}
#endif

void unexpected_keyword(const FuncObject *f, PyObject *key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject *hint = suggest_keyword(f, key)) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, key, hint);
        return;
    }
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
                 key);
}

// Binds positional and keyword arguments to parameter slots, in the order
// and with the messages of Python's own functions. Slots are borrowed.
bool bind(const FuncObject *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **slots) {
    Py_ssize_t n = static_cast<Py_ssize_t>(f->spec->params.size());
    Py_ssize_t npos = nargs < n ? nargs : n;
    for (Py_ssize_t i = 0; i < npos; ++i) {
        slots[i] = args[i];
    }
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
                return false;
            }
            Py_ssize_t idx = find_param(f, key);
            if (idx < 0) {
                unexpected_keyword(f, key);
                return false;
            }
            if (slots[idx] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                             f->qualname, key);
                return false;
            }
            slots[idx] = args[nargs + j];
        }
    }
    if (nargs > n) {
        too_many_positional(f, nargs);
        return false;
    }
    Py_ssize_t first_default = n - f->ndefaults;
    bool missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (slots[i] != nullptr) {
            continue;
        }
        if (i >= first_default) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
        } else {
            missing = true;
        }
    }
    if (missing) {
        missing_arguments(f, slots);
        return false;
    }
    return true;
}

bool supports_int(PyObject *value) {
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    return PyLong_Check(value) || (nb != nullptr && (nb->nb_int != nullptr || nb->nb_index != nullptr));
}

// Checks and converts the bound slots in place; converted ints are owned by
// `owned`.
bool convert(const FuncObject *f, PyObject **slots, Ref *owned) {
    std::size_t n = f->spec->params.size();
    std::size_t ints = 0;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = slots[i];
        switch (f->spec->params[i].kind) {
        case Kind::Any:
            break;
        case Kind::Str:
            if (!PyUnicode_CheckExact(v)) {
                wrong_type(f, i, v);
                return false;
            }
            break;
        case Kind::List:
            if (!PyList_CheckExact(v)) {
                wrong_type(f, i, v);
                return false;
            }
            break;
        case Kind::Dict:
            if (!PyDict_CheckExact(v)) {
                wrong_type(f, i, v);
                return false;
            }
            break;
        case Kind::Int:
            if (PyLong_CheckExact(v)) {
                break;
            }
            if (!supports_int(v)) {
                wrong_type(f, i, v);
                return false;
            }
            owned[ints] = Ref::steal(PyNumber_Long(v));
            if (!owned[ints]) {
                return false;
            }
            slots[i] = owned[ints++].get();
            break;
        case Kind::Bool: {
            int truth = PyObject_IsTrue(v);
            if (truth < 0) {
                return false;
            }
            slots[i] = truth ? Py_True : Py_False;
            break;
        }
        }
    }
    return true;
}

PyObject *func_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    PyObject *slots[kMaxParams];
    std::fill_n(slots, f->spec->params.size(), nullptr);
    Ref owned[kMaxIntParams];
    if (!bind(f, args, PyVectorcall_NARGS(nargsf), kwnames, slots) || !convert(f, slots, owned)) {
        return nullptr;
    }
    Ref result;
    try {
        result = Ref::steal(f->spec->body(Call{f, slots}));
    } catch (const std::bad_alloc &) {
        // A native buffer of the body could not be had: the caller gets
        // MemoryError, as for any other allocation failure. No C++ exception
        // may unwind into the interpreter.
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    } catch (...) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%U() failed in native code", f->qualname);
        }
        return nullptr;
    }
    if (!result || !check_return(*f->spec, result.get())) {
        return nullptr;
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// Function object protocol.

PyObject *func_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

int func_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_VISIT(f->defaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->klass);
    Py_VISIT(f->locals);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    return 0;
}

int func_clear(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->klass);
    Py_CLEAR(f->locals);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    return 0;
}

void func_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    func_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    if (f->param_names != nullptr) {
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(f->spec->params.size()); ++i) {
            Py_XDECREF(f->param_names[i]);
        }
        PyMem_Free(f->param_names);
    }
    PyObject_GC_Del(self);
}

PyObject *func_repr(PyObject *self) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_annotations(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->annotations);
}

// inspect.Signature of the function: every parameter positional-or-keyword,
// defaults and annotation texts as declared.
Ref build_signature(const FuncObject *f) {
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return {};
    }
    Ref param_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref sig_type = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!param_type || !sig_type) {
        return {};
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(param_type.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) {
        return {};
    }
    std::size_t n = f->spec->params.size();
    Ref params = Ref::steal(PyList_New(0));
    if (!params) {
        return {};
    }
    Py_ssize_t first_default = static_cast<Py_ssize_t>(n) - f->ndefaults;
    for (std::size_t i = 0; i < n; ++i) {
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs) {
            return {};
        }
        Py_ssize_t si = static_cast<Py_ssize_t>(i);
        if (si >= first_default &&
            PyDict_SetItemString(kwargs.get(), "default",
                                 PyTuple_GET_ITEM(f->defaults, si - first_default)) < 0) {
            return {};
        }
        PyObject *ann = PyDict_GetItemWithError(f->annotations, f->param_names[i]);
        if (ann == nullptr && PyErr_Occurred()) {
            return {};
        }
        if (ann != nullptr && PyDict_SetItemString(kwargs.get(), "annotation", ann) < 0) {
            return {};
        }
        Ref args = Ref::steal(PyTuple_Pack(2, f->param_names[i], kind.get()));
        if (!args) {
            return {};
        }
        Ref p = Ref::steal(PyObject_Call(param_type.get(), args.get(), kwargs.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) {
            return {};
        }
    }
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) {
        return {};
    }
    Ref return_key = Ref::steal(PyUnicode_InternFromString("return"));
    if (!return_key) {
        return {};
    }
    // The annotations dict is the caller's to change: a lookup error is raised.
    PyObject *ret = PyDict_GetItemWithError(f->annotations, return_key.get());
    if (ret == nullptr && PyErr_Occurred()) {
        return {};
    }
    if (ret != nullptr && PyDict_SetItemString(kwargs.get(), "return_annotation", ret) < 0) {
        return {};
    }
    Ref args = Ref::steal(PyTuple_Pack(1, params.get()));
    if (!args) {
        return {};
    }
    return Ref::steal(PyObject_Call(sig_type.get(), args.get(), kwargs.get()));
}

PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FuncObject *>(self);
    if (f->signature == nullptr) {
        // Building runs Python code, so another build (another thread, or a
        // re-entrant one) may have finished meanwhile: the first one stays.
        Ref built = build_signature(f);
        if (!built) {
            return nullptr;
        }
        if (f->signature == nullptr) {
            f->signature = built.release();
        }
    }
    return Py_NewRef(f->signature);
}

PyObject *get_doc(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->doc);
}

PyObject *get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->name);
}

PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->qualname);
}

PyObject *get_module(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FuncObject *>(self)->module);
}

PyGetSetDef func_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Creation.

Ref make_default(const Default &d, PyObject *globals) {
    switch (d.tag) {
    case Default::Tag::Str: return Ref::steal(PyUnicode_FromString(d.text));
    case Default::Tag::Int: return Ref::steal(PyLong_FromLong(d.number));
    case Default::Tag::True: return Ref::borrow(Py_True);
    case Default::Tag::False: return Ref::borrow(Py_False);
    case Default::Tag::Make: return Ref::steal(d.make(globals));
    case Default::Tag::Required: break;
    }
    PyErr_SetString(PyExc_SystemError, "required parameter has no default");
    return {};
}

bool fill_function(FuncObject *f, const FuncSpec &spec, PyObject *globals) {
    std::size_t n = spec.params.size();
    const auto ints = static_cast<std::size_t>(std::count_if(
        spec.params.begin(), spec.params.end(), [](const Param &p) { return p.kind == Kind::Int; }));
    if (n > kMaxParams || ints > kMaxIntParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return false;
    }
    f->name = PyUnicode_InternFromString(spec.name);
    f->qualname = PyUnicode_FromString(spec.qualname);
    f->doc = spec.doc ? PyUnicode_FromString(spec.doc) : Py_NewRef(Py_None);
    f->module = PyDict_GetItemString(globals, "__name__");
    f->module = Py_NewRef(f->module ? f->module : Py_None);
    f->globals = Py_NewRef(globals);
    f->annotations = PyDict_New();
    f->param_names = static_cast<PyObject **>(PyMem_Calloc(n ? n : 1, sizeof(PyObject *)));
    if (!f->name || !f->qualname || !f->doc || !f->annotations || !f->param_names) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return false;
    }
    Py_ssize_t ndefaults = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Param &p = spec.params[i];
        // The table owns its names (interned strings are not immortal on
        // every Python version).
        PyObject *pname = PyUnicode_InternFromString(p.name);
        if (pname == nullptr) {
            return false;
        }
        f->param_names[i] = pname;
        if (p.annotation != nullptr) {
            Ref ann = Ref::steal(PyUnicode_FromString(p.annotation));
            if (!ann || PyDict_SetItem(f->annotations, pname, ann.get()) < 0) {
                return false;
            }
        }
        if (p.def.tag != Default::Tag::Required) {
            ++ndefaults;
        }
    }
    if (spec.return_annotation != nullptr) {
        Ref ann = Ref::steal(PyUnicode_FromString(spec.return_annotation));
        if (!ann || PyDict_SetItemString(f->annotations, "return", ann.get()) < 0) {
            return false;
        }
    }
    f->ndefaults = ndefaults;
    if (ndefaults) {
        f->defaults = PyTuple_New(ndefaults);
        if (f->defaults == nullptr) {
            return false;
        }
        Py_ssize_t k = 0;
        for (std::size_t i = n - static_cast<std::size_t>(ndefaults); i < n; ++i) {
            if (spec.params[i].def.tag == Default::Tag::Required) {
                PyErr_SetString(PyExc_SystemError, "parameter without default follows a default");
                return false;
            }
            Ref d = make_default(spec.params[i].def, globals);
            if (!d) {
                return false;
            }
            PyTuple_SET_ITEM(f->defaults, k++, d.release());
        }
    }
    if (!spec.locals.empty()) {
        f->locals = PyTuple_New(static_cast<Py_ssize_t>(spec.locals.size()));
        if (f->locals == nullptr) {
            return false;
        }
        Py_ssize_t k = 0;
        for (const FuncSpec *local : spec.locals) {
            Ref lf = make_function(*local, globals);
            if (!lf) {
                return false;
            }
            PyTuple_SET_ITEM(f->locals, k++, lf.release());
        }
    }
    return true;
}

PyObject *wrap_none(PyObject *f) { return Py_NewRef(f); }

PyObject *wrap_property(PyObject *f) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), f);
}

}  // namespace

PyTypeObject FuncType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "models.drevant.function",  // tp_name
    sizeof(FuncObject),         // tp_basicsize
};

PyObject *Call::globals() const { return fn->globals; }
PyObject *Call::klass() const { return fn->klass; }

bool binding_ready() {
    if (FuncType.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    FuncType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                        Py_TPFLAGS_METHOD_DESCRIPTOR;
    FuncType.tp_doc = "A function of the models.drevant extension module.";
    FuncType.tp_dealloc = func_dealloc;
    FuncType.tp_repr = func_repr;
    FuncType.tp_call = PyVectorcall_Call;
    FuncType.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    FuncType.tp_traverse = func_traverse;
    FuncType.tp_clear = func_clear;
    FuncType.tp_descr_get = func_descr_get;
    FuncType.tp_getset = func_getset;
    FuncType.tp_dictoffset = offsetof(FuncObject, dict);
    FuncType.tp_weaklistoffset = offsetof(FuncObject, weakreflist);
    return PyType_Ready(&FuncType) == 0;
}

Ref make_function(const FuncSpec &spec, PyObject *globals) {
    auto *f = PyObject_GC_New(FuncObject, &FuncType);
    if (f == nullptr) {
        return {};
    }
    // Every field starts empty so that deallocation after a failure is safe.
    std::memset(reinterpret_cast<char *>(f) + sizeof(PyObject), 0,
                sizeof(FuncObject) - sizeof(PyObject));
    f->vectorcall = func_vectorcall;
    f->spec = &spec;
    Ref owner = Ref::steal(reinterpret_cast<PyObject *>(f));
    if (!fill_function(f, spec, globals)) {
        return {};
    }
    PyObject_GC_Track(f);
    return owner;
}

bool check_return(const FuncSpec &spec, PyObject *value) {
    if (spec.ret == Ret::Any || value == Py_None) {
        return true;
    }
    bool ok = spec.ret == Ret::Str ? PyUnicode_CheckExact(value) : PyList_CheckExact(value);
    if (ok) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s() must return %s, not %s", spec.qualname,
                 spec.ret == Ret::Str ? "str" : "list", Py_TYPE(value)->tp_name);
    return false;
}

// ---------------------------------------------------------------------------
// Class builder.

ClassBuilder::ClassBuilder(PyObject *globals, const char *name, PyObject *base)
    : globals_(globals), name_(name) {
    bases_ = Ref::steal(base ? PyTuple_Pack(1, base) : PyTuple_New(0));
    if (!bases_) {
        return;
    }
    meta_ = Ref::borrow(base ? reinterpret_cast<PyObject *>(Py_TYPE(base))
                             : reinterpret_cast<PyObject *>(&PyType_Type));
    functions_ = Ref::steal(PyList_New(0));
    if (!functions_) {
        return;
    }
    Ref prepare = Ref::steal(PyObject_GetAttrString(meta_.get(), "__prepare__"));
    if (!prepare) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return;
        }
        PyErr_Clear();
    }
    Ref ns;
    if (prepare) {
        ns = Ref::steal(PyObject_CallFunction(prepare.get(), "sO", name, bases_.get()));
        if (!ns) {
            return;
        }
        if (!PyMapping_Check(ns.get())) {
            PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                         PyType_Check(meta_.get())
                             ? reinterpret_cast<PyTypeObject *>(meta_.get())->tp_name
                             : "<metaclass>",
                         Py_TYPE(ns.get())->tp_name);
            return;
        }
    } else {
        ns = Ref::steal(PyDict_New());
        if (!ns) {
            return;
        }
    }
    ns_ = std::move(ns);
}

bool ClassBuilder::set(const char *key, Ref value) {
    if (!value) {
        return false;
    }
    Ref k = Ref::steal(PyUnicode_InternFromString(key));
    return k && PyObject_SetItem(ns_.get(), k.get(), value.get()) == 0;
}

bool ClassBuilder::add(const FuncSpec &spec, PyObject *(*wrap)(PyObject *)) {
    Ref f = make_function(spec, globals_);
    if (!f || PyList_Append(functions_.get(), f.get()) < 0) {
        return false;
    }
    return set(spec.name, Ref::steal(wrap(f.get())));
}

bool ClassBuilder::method(const FuncSpec &spec) { return add(spec, wrap_none); }
bool ClassBuilder::classmethod(const FuncSpec &spec) { return add(spec, PyClassMethod_New); }
bool ClassBuilder::staticmethod(const FuncSpec &spec) { return add(spec, PyStaticMethod_New); }
bool ClassBuilder::property(const FuncSpec &getter) { return add(getter, wrap_property); }

Ref ClassBuilder::finish() {
    Ref cls = Ref::steal(
        PyObject_CallFunction(meta_.get(), "sOO", name_, bases_.get(), ns_.get()));
    if (!cls) {
        return {};
    }
    Py_ssize_t n = PyList_GET_SIZE(functions_.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto *f = reinterpret_cast<FuncObject *>(PyList_GET_ITEM(functions_.get(), i));
        Py_XSETREF(f->klass, Py_NewRef(cls.get()));
    }
    return cls;
}

}  // namespace drevant
