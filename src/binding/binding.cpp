// Members as Python functions forwarding to native bodies, and the class
// builder (see binding.h).
#include "binding/binding.h"

#include "core/stack_room.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

namespace drevant {

namespace {

constexpr std::size_t kMaxParams = 24;

// Puts the forwarding defs' source back into linecache when it has gone
// (linecache.clearcache()), on the way out of a member that raises: a
// traceback formatted from here on shows the members' lines. The pending
// exception stays as it is.
void keep_source_registered();

// Attaches a note to the exception being raised (BaseException.add_note).
void add_note(const char *note) {
    PyObject *exc = PyErr_GetRaisedException();
    Ref res = Ref::steal(PyObject_CallMethod(exc, "add_note", "s", note));
    if (!res) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

// TypeError for argument `i` of the member, which must be `expected` (an
// exact instance of `exact`, when given).
bool wrong_type(const Def &def, std::size_t i, PyObject *value, const char *expected,
                PyTypeObject *exact = nullptr) {
    const FuncSpec &spec = def.spec();
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", spec.qualname,
                 spec.params[i].name, expected, Py_TYPE(value)->tp_name);
    if (exact != nullptr && PyObject_TypeCheck(value, exact)) {
        add_note("subclasses of built-in types are not accepted; pass an exact instance");
    }
    return false;
}

bool supports_int(PyObject *value) {
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    return PyLong_Check(value) ||
           (nb != nullptr && (nb->nb_int != nullptr || nb->nb_index != nullptr));
}

// ---------------------------------------------------------------------------
// The native body: what a member's forwarding def calls, with exactly the
// member's arguments, positionally. Reachable from Python through the def's
// closure, so a call of any other shape is refused.

PyObject *native_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) {
    auto *f = reinterpret_cast<Native *>(self);
    const FuncSpec &spec = *f->spec;
    if (!stack_has_room()) {
        // Deep re-entry (an engine calling back into a member, level after
        // level): refused while the thread still has room to unwind.
        PyErr_Format(PyExc_RecursionError,
                     "maximum recursion depth exceeded in %s() (the thread's C stack is "
                     "nearly used up)",
                     spec.qualname);
        return nullptr;
    }
    const std::size_t n = spec.params.size();
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != static_cast<Py_ssize_t>(n) || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames))) {
        PyErr_Format(PyExc_TypeError,
                     "the native body of %s() takes exactly %zu positional "
                     "arguments",
                     spec.qualname, n);
        return nullptr;
    }
    // The caller holds the arguments for the call; the thunk borrows them.
    Ref result;
    try {
        result = spec.thunk(Def{f}, args);
    } catch (const std::bad_alloc &) {
        // A native buffer of the body could not be had: the caller gets
        // MemoryError, as for any other allocation failure. No C++ exception
        // may unwind into the interpreter.
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    } catch (const std::exception &) {
        // Any other failure of the module's own C++. The unwinding with which
        // the interpreter ends a thread at exit (ref.h) is no
        // std::exception: it goes on untouched.
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%s() failed in native code", spec.qualname);
        }
        return nullptr;
    }
    if (!result || !check_return(spec, result.get())) {
        keep_source_registered();
        return nullptr;
    }
    return result.release();
}

int native_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<Native *>(self);
    Py_VISIT(f->globals);
    Py_VISIT(f->cell);
    Py_VISIT(f->code);
    Py_VISIT(f->locals);
    return 0;
}

int native_clear(PyObject *self) {
    auto *f = reinterpret_cast<Native *>(self);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->cell);
    Py_CLEAR(f->code);
    Py_CLEAR(f->locals);
    return 0;
}

void native_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    native_clear(self);
    PyObject_GC_Del(self);
}

PyObject *native_repr(PyObject *self) {
    return PyUnicode_FromFormat("<native body of %s>",
                                reinterpret_cast<Native *>(self)->spec->qualname);
}

PyTypeObject NativeType = {
    PyVarObject_HEAD_INIT(nullptr, 0) "models.drevant.native_body",  // tp_name
    sizeof(Native),                                                  // tp_basicsize
};

// ---------------------------------------------------------------------------
// The forwarding def.

constexpr const char *kSourceName = "<models.drevant>";

// The code object among `code.co_consts` named `name`.
Ref nested_code(PyObject *code, const char *name) {
    Ref consts = Ref::steal(PyObject_GetAttrString(code, "co_consts"));
    if (!consts || !PyTuple_Check(consts.get())) {
        return {};
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(consts.get(), i);
        if (!PyCode_Check(item)) {
            continue;
        }
        Ref item_name = Ref::steal(PyObject_GetAttrString(item, "co_name"));
        if (!item_name) {
            return {};
        }
        if (PyUnicode_CompareWithASCIIString(item_name.get(), name) == 0) {
            return Ref::borrow(item);
        }
    }
    PyErr_Format(PyExc_SystemError, "no code object %s", name);
    return {};
}

// Source of a def with the member's parameters whose body hands them, in
// order, to the native body it closes over:
//     # ParaformerStreamASR.generate
//     def _forward():
//         _native = None
//         def generate(self, audio, is_final, language): return _native(self, audio, is_final, language)
//         return generate
// The defaults are the function's own (__defaults__), set when it is made.
std::string forwarding_source(const FuncSpec &spec) {
    std::string params;
    for (const Param &p : spec.params) {
        if (!params.empty()) {
            params += ", ";
        }
        params += p.name;
    }
    std::string src = "# ";
    src += spec.qualname;
    src += "\ndef _forward():\n    _native = None\n    def ";
    src += spec.name;
    src += "(" + params + "): return _native(" + params + ")\n    return ";
    src += spec.name;
    src += "\n";
    return src;
}

// The text of every forwarding def made so far, one after the other, under
// the file name their code carries: each def is compiled at its own lines
// of it, so that the interpreter's line numbers point into it.
std::string &source_text() {
    static std::string *text = new std::string();  // never destroyed: read until exit
    return *text;
}

// Appends `block` to the source text; false when memory ran out (nothing
// appended). `first_line` is the line that the block's first line gets.
bool append_source(const std::string &block, std::size_t &first_line) {
    std::string &text = source_text();
    first_line = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    try {
        text += block;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The forwarding def's code object, with the member's qualified name (which
// the interpreter's argument errors name), at its lines of the source text.
Ref forwarding_code(const FuncSpec &spec) {
    std::string src;
    std::size_t first_line = 0;
    try {
        std::string block = forwarding_source(spec);
        if (!append_source(block, first_line)) {
            throw std::bad_alloc();
        }
        // Compiled with the lines before it left blank: its line numbers are
        // those of the whole text.
        src.assign(first_line - 1, '\n');
        src += block;
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return {};
    }
    Ref module_code = Ref::steal(Py_CompileString(src.c_str(), kSourceName, Py_file_input));
    Ref outer = module_code ? nested_code(module_code.get(), "_forward") : Ref();
    Ref inner = outer ? nested_code(outer.get(), spec.name) : Ref();
    if (!inner) {
        return {};
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(inner.get(), "replace"));
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref kwargs = Ref::steal(PyDict_New());
    if (!replace || !qualname || !args || !kwargs ||
        PyDict_SetItemString(kwargs.get(), "co_qualname", qualname.get()) < 0) {
        return {};
    }
    return Ref::steal(PyObject_Call(replace.get(), args.get(), kwargs.get()));
}

// linecache.cache[kSourceName] = (size, None, lines, kSourceName): the
// entry of a text that no file backs, which linecache.checkcache() keeps.
// With `only_if_missing`, an entry already there (ours or the host's) stays.
bool register_source_entry(bool only_if_missing) {
    // At module exec linecache is imported; later it is taken from
    // sys.modules as it stands (gone from there: nothing to do). An import
    // from a member's frame would look for the module namespace's
    // __builtins__, which it has none of.
    Ref linecache;
    if (only_if_missing) {
        Ref name = Ref::steal(PyUnicode_InternFromString("linecache"));
        linecache = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
        if (!linecache) {
            return !PyErr_Occurred();
        }
    } else {
        linecache =
            Ref::steal(PyImport_ImportModuleLevel("linecache", nullptr, nullptr, nullptr, 0));
    }
    Ref cache = linecache ? Ref::steal(PyObject_GetAttrString(linecache.get(), "cache")) : Ref();
    Ref name = cache ? Ref::steal(PyUnicode_FromString(kSourceName)) : Ref();
    if (!name) {
        return false;
    }
    if (only_if_missing) {
        const int has = PySequence_Contains(cache.get(), name.get());
        if (has != 0) {
            return has > 0;
        }
    }
    const std::string &text = source_text();
    Ref whole = Ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    Ref lines = whole ? Ref::steal(PyUnicode_Splitlines(whole.get(), 1)) : Ref();
    if (!lines) {
        return false;
    }
    Ref size = Ref::steal(PyLong_FromSize_t(text.size()));
    Ref entry =
        size ? Ref::steal(PyTuple_Pack(4, size.get(), Py_None, lines.get(), name.get())) : Ref();
    return entry && PyObject_SetItem(cache.get(), name.get(), entry.get()) == 0;
}

// ---------------------------------------------------------------------------
// Creation.

// The defaults of the trailing parameters that have one, as a tuple, or None.
Ref make_defaults(const FuncSpec &spec, PyObject *globals) {
    const std::size_t n = spec.params.size();
    std::size_t first = n;
    while (first > 0 && spec.params[first - 1].make_default != nullptr) {
        --first;
    }
    for (std::size_t i = 0; i < first; ++i) {
        if (spec.params[i].make_default != nullptr) {
            PyErr_SetString(PyExc_SystemError, "parameter without default follows a default");
            return {};
        }
    }
    if (first == n) {
        return Ref::borrow(Py_None);
    }
    Ref defaults = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n - first)));
    if (!defaults) {
        return {};
    }
    for (std::size_t i = first; i < n; ++i) {
        Ref d = spec.params[i].make_default(globals);
        if (!d) {
            return {};
        }
        PyTuple_SET_ITEM(defaults.get(), static_cast<Py_ssize_t>(i - first), d.release());
    }
    return defaults;
}

// The annotation texts: each declared parameter, then "return".
Ref make_annotations(const FuncSpec &spec) {
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations) {
        return {};
    }
    for (const Param &p : spec.params) {
        if (p.annotation == nullptr) {
            continue;
        }
        Ref text = Ref::steal(PyUnicode_FromString(p.annotation));
        if (!text || PyDict_SetItemString(annotations.get(), p.name, text.get()) < 0) {
            return {};
        }
    }
    if (spec.return_annotation != nullptr) {
        Ref text = Ref::steal(PyUnicode_FromString(spec.return_annotation));
        if (!text || PyDict_SetItemString(annotations.get(), "return", text.get()) < 0) {
            return {};
        }
    }
    return annotations;
}

Ref make_locals(const FuncSpec &spec, PyObject *globals) {
    Ref locals = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(spec.locals.size())));
    if (!locals) {
        return {};
    }
    Py_ssize_t k = 0;
    for (const FuncSpec *local : spec.locals) {
        Ref f = make_function(*local, globals);
        if (!f) {
            return {};
        }
        PyTuple_SET_ITEM(locals.get(), k++, f.release());
    }
    return locals;
}

Ref make_native(const FuncSpec &spec, PyObject *globals, PyObject *cell, PyObject *code) {
    Ref locals;
    if (!spec.locals.empty() && !(locals = make_locals(spec, globals))) {
        return {};
    }
    auto *f = PyObject_GC_New(Native, &NativeType);
    if (f == nullptr) {
        return {};
    }
    f->vectorcall = native_vectorcall;
    f->spec = &spec;
    f->globals = Py_NewRef(globals);
    f->cell = Py_XNewRef(cell);
    f->code = Py_NewRef(code);
    f->locals = locals.release();
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject *>(f));
}

Ref wrap_none(PyObject *f) { return Ref::borrow(f); }

Ref wrap_property(PyObject *f) {
    return Ref::steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyProperty_Type), f));
}

Ref wrap_classmethod(PyObject *f) { return Ref::steal(PyClassMethod_New(f)); }

Ref wrap_staticmethod(PyObject *f) { return Ref::steal(PyStaticMethod_New(f)); }

// obj.<name>, where a missing attribute is no error: 1 with the value in
// `out`, 0 when obj has none (AttributeError), -1 on any other error.
int optional_attr(PyObject *obj, const char *name, Ref &out) {
    out = Ref::steal(PyObject_GetAttrString(obj, name));
    if (out) {
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return -1;
    }
    PyErr_Clear();
    return 0;
}

// The metaclass of a class with these bases, as type() calculates it: the
// most derived of `meta` and the bases' types; TypeError on a conflict.
Ref calculate_metaclass(PyObject *meta, PyObject *bases) {
    auto *winner = reinterpret_cast<PyTypeObject *>(meta);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, type)) {
            continue;
        }
        if (PyType_IsSubtype(type, winner)) {
            winner = type;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return {};
    }
    return Ref::borrow(reinterpret_cast<PyObject *>(winner));
}

// The bases with every entry that is not a class replaced by what its
// __mro_entries__(orig_bases) returns (a tuple); `orig_bases` itself when
// nothing was replaced.
Ref resolve_bases(PyObject *orig_bases) {
    const Py_ssize_t n = PyTuple_GET_SIZE(orig_bases);
    Ref resolved;  // list, from the first replacement on
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(orig_bases, i);
        Ref entries;
        if (!PyType_Check(base)) {
            Ref method;
            if (optional_attr(base, "__mro_entries__", method) < 0) {
                return {};
            }
            if (method) {
                entries = Ref::steal(PyObject_CallOneArg(method.get(), orig_bases));
                if (!entries) {
                    return {};
                }
                if (!PyTuple_Check(entries.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    return {};
                }
            }
        }
        if (!entries) {
            if (resolved && PyList_Append(resolved.get(), base) < 0) {
                return {};
            }
            continue;
        }
        if (!resolved) {
            resolved = Ref::steal(PyTuple_GetSlice(orig_bases, 0, i));
            resolved = resolved ? Ref::steal(PySequence_List(resolved.get())) : Ref();
            if (!resolved) {
                return {};
            }
        }
        const Py_ssize_t end = PyList_GET_SIZE(resolved.get());
        if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) {
            return {};
        }
    }
    if (!resolved) {
        return Ref::borrow(orig_bases);
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The class namespace: what the metaclass's __prepare__(name, bases)
// returns (it must be a mapping), or a new dict when it has none.
Ref prepare_namespace(PyObject *meta, PyObject *name, PyObject *bases) {
    Ref prepare;
    if (optional_attr(meta, "__prepare__", prepare) < 0) {
        return {};
    }
    if (!prepare) {
        return Ref::steal(PyDict_New());
    }
    PyObject *args[] = {name, bases};
    Ref ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
    if (!ns) {
        return {};
    }
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     reinterpret_cast<PyTypeObject *>(meta)->tp_name, Py_TYPE(ns.get())->tp_name);
        return {};
    }
    return ns;
}

// After the metaclass call: the class cell must hold the class made, as
// type.__new__ leaves it when it receives __classcell__.
bool check_class_cell(PyObject *cell, PyObject *name, PyObject *cls) {
    if (!PyType_Check(cls)) {
        return true;
    }
    Ref in_cell = Ref::borrow(PyCell_GET(cell));
    if (in_cell.get() == cls) {
        return true;
    }
    if (!in_cell) {
        PyErr_Format(PyExc_RuntimeError,
                     "__class__ not set defining %.200R as %.200R. Was __classcell__ "
                     "propagated to type.__new__?",
                     name, cls);
    } else {
        PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R",
                     in_cell.get(), name, cls);
    }
    return false;
}

void keep_source_registered() {
    if (interpreter_finalizing()) {
        return;
    }
    PyObject *pending = PyErr_GetRaisedException();
    if (!register_source_entry(true)) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

}  // namespace

bool register_source() { return register_source_entry(false); }

Ref int_list(std::initializer_list<long> numbers) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(numbers.size())));
    if (!list) {
        return {};
    }
    Py_ssize_t i = 0;
    for (const long n : numbers) {
        PyObject *item = PyLong_FromLong(n);
        if (item == nullptr) {
            return {};
        }
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list;
}

const FuncSpec &Def::spec() const { return *fn->spec; }

Borrowed Def::globals() const { return Borrowed(fn->globals); }

void Def::trace_here() const {
    PyFrameObject *frame = PyErr_Occurred() ? PyEval_GetFrame() : nullptr;  // borrowed
    if (frame == nullptr) {
        return;
    }
    const Ref code = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
    if (code.get() == fn->code) {
        PyTraceBack_Here(frame);
    }
}

Ref Def::klass() const {
    if (fn->cell == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        return {};
    }
    PyObject *cls = PyCell_GET(fn->cell);
    if (cls == nullptr) {
        // What reading the empty cell in `super().__init__(...)` raises.
        PyErr_SetString(PyExc_NameError,
                        "cannot access free variable '__class__' where it is not associated "
                        "with a value in enclosing scope");
        return {};
    }
    return Ref::borrow(cls);
}

// ---------------------------------------------------------------------------
// The converters of the declared types.

namespace convert {

bool str(const Def &def, std::size_t i, PyObject *value, PyObject *&out) {
    if (!PyUnicode_CheckExact(value)) {
        return wrong_type(def, i, value, "str", &PyUnicode_Type);
    }
    out = value;
    return true;
}

bool list(const Def &def, std::size_t i, PyObject *value, PyObject *&out) {
    if (!PyList_CheckExact(value)) {
        return wrong_type(def, i, value, "list", &PyList_Type);
    }
    out = value;
    return true;
}

bool dict(const Def &def, std::size_t i, PyObject *value, PyObject *&out) {
    if (!PyDict_CheckExact(value)) {
        return wrong_type(def, i, value, "dict", &PyDict_Type);
    }
    out = value;
    return true;
}

bool to_int(const Def &def, std::size_t i, PyObject *value, Ref &out) {
    if (PyLong_CheckExact(value)) {
        out = Ref::borrow(value);
        return true;
    }
    if (!supports_int(value)) {
        return wrong_type(def, i, value, "int");
    }
    out = Ref::steal(PyNumber_Long(value));
    return static_cast<bool>(out);
}

bool exact_int(const Def &def, std::size_t i, PyObject *value, PyObject *&out) {
    // A bool or an int subclass would mean a guess.
    if (!PyLong_CheckExact(value)) {
        return wrong_type(def, i, value, "int", &PyLong_Type);
    }
    out = value;
    return true;
}

bool truth(const Def &, std::size_t, PyObject *value, bool &out) {
    const int t = PyObject_IsTrue(value);
    if (t < 0) {
        return false;
    }
    out = t != 0;
    return true;
}

bool exact_bool(const Def &def, std::size_t i, PyObject *value, bool &out) {
    // 0, 1, None or a NumPy bool would mean a guess.
    if (!PyBool_Check(value)) {
        return wrong_type(def, i, value, "bool");
    }
    out = value == Py_True;
    return true;
}

}  // namespace convert

bool binding_ready() {
    if (NativeType.tp_flags & Py_TPFLAGS_READY) {
        return true;
    }
    NativeType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                          Py_TPFLAGS_DISALLOW_INSTANTIATION;
    NativeType.tp_doc = "The native body that a function of models.drevant forwards to.";
    NativeType.tp_dealloc = native_dealloc;
    NativeType.tp_repr = native_repr;
    NativeType.tp_call = PyVectorcall_Call;
    NativeType.tp_vectorcall_offset = offsetof(Native, vectorcall);
    NativeType.tp_traverse = native_traverse;
    NativeType.tp_clear = native_clear;
    return PyType_Ready(&NativeType) == 0;
}

Ref make_function(const FuncSpec &spec, PyObject *globals, PyObject *cell) {
    if (spec.params.size() > kMaxParams) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return {};
    }
    Ref defaults = make_defaults(spec, globals);
    Ref annotations = defaults ? make_annotations(spec) : Ref();
    Ref code = annotations ? forwarding_code(spec) : Ref();
    Ref native = code ? make_native(spec, globals, cell, code.get()) : Ref();
    Ref qualname = native ? Ref::steal(PyUnicode_FromString(spec.qualname)) : Ref();
    if (!qualname) {
        return {};
    }
    Ref fn = Ref::steal(PyFunction_NewWithQualName(code.get(), globals, qualname.get()));
    Ref native_cell = fn ? Ref::steal(PyCell_New(native.get())) : Ref();
    Ref closure = native_cell ? Ref::steal(PyTuple_Pack(1, native_cell.get())) : Ref();
    if (!closure || PyFunction_SetClosure(fn.get(), closure.get()) < 0 ||
        PyFunction_SetDefaults(fn.get(), defaults.get()) < 0 ||
        PyFunction_SetAnnotations(fn.get(), annotations.get()) < 0) {
        return {};
    }
    Ref doc = spec.doc ? Ref::steal(PyUnicode_FromString(spec.doc)) : Ref::borrow(Py_None);
    if (!doc || PyObject_SetAttrString(fn.get(), "__doc__", doc.get()) < 0) {
        return {};
    }
    return fn;
}

Borrowed own_function_globals(PyObject *fn, const FuncSpec &spec) {
    if (fn == nullptr || !PyFunction_Check(fn)) {
        return {};
    }
    PyObject *closure = PyFunction_GET_CLOSURE(fn);
    if (closure == nullptr || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != 1) {
        return {};
    }
    PyObject *cell = PyTuple_GET_ITEM(closure, 0);
    PyObject *native = PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
    if (native == nullptr || !Py_IS_TYPE(native, &NativeType)) {
        return {};
    }
    const auto *f = reinterpret_cast<const Native *>(native);
    if (f->spec != &spec || f->code != PyFunction_GET_CODE(fn)) {
        return {};
    }
    return Borrowed(f->globals);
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
    : globals_(globals) {
    name_ = Ref::steal(PyUnicode_FromString(name));
    orig_bases_ = Ref::steal(base ? PyTuple_Pack(1, base) : PyTuple_New(0));
    bases_ = name_ && orig_bases_ ? resolve_bases(orig_bases_.get()) : Ref();
    if (!bases_) {
        return;
    }
    Ref meta =
        Ref::borrow(PyTuple_GET_SIZE(bases_.get()) > 0
                        ? reinterpret_cast<PyObject *>(Py_TYPE(PyTuple_GET_ITEM(bases_.get(), 0)))
                        : reinterpret_cast<PyObject *>(&PyType_Type));
    meta_ = calculate_metaclass(meta.get(), bases_.get());
    if (!meta_) {
        return;
    }
    ns_ = prepare_namespace(meta_.get(), name_.get(), bases_.get());
}

bool ClassBuilder::set(const char *key, Ref value) {
    if (!value) {
        return false;
    }
    Ref k = Ref::steal(PyUnicode_InternFromString(key));
    return k && PyObject_SetItem(ns_.get(), k.get(), value.get()) == 0;
}

bool ClassBuilder::add(const FuncSpec &spec, Ref (*wrap)(PyObject *), ClassCell cell) {
    if (cell == ClassCell::Used && !cell_) {
        cell_ = Ref::steal(PyCell_New(nullptr));
        if (!cell_) {
            return false;
        }
    }
    Ref f = make_function(spec, globals_, cell == ClassCell::Used ? cell_.get() : nullptr);
    if (!f) {
        return false;
    }
    return set(spec.name, wrap(f.get()));
}

bool ClassBuilder::method(const FuncSpec &spec, ClassCell cell) {
    return add(spec, wrap_none, cell);
}
bool ClassBuilder::classmethod(const FuncSpec &spec) {
    return add(spec, wrap_classmethod, ClassCell::Unused);
}
bool ClassBuilder::staticmethod(const FuncSpec &spec) {
    return add(spec, wrap_staticmethod, ClassCell::Unused);
}
bool ClassBuilder::property(const FuncSpec &getter) {
    return add(getter, wrap_property, ClassCell::Unused);
}
bool ClassBuilder::member(const MemberSpec &member) {
    switch (member.kind) {
    case MemberKind::Method: return method(*member.spec, member.cell);
    case MemberKind::ClassMethod: return classmethod(*member.spec);
    case MemberKind::StaticMethod: return staticmethod(*member.spec);
    case MemberKind::Property: return property(*member.spec);
    }
    PyErr_SetString(PyExc_SystemError, "unknown kind of member");
    return false;
}

Ref ClassBuilder::finish() {
    // As at the end of a class body, then as the class statement goes on.
    if (cell_ && !set("__classcell__", cell_)) {
        return {};
    }
    if (bases_.get() != orig_bases_.get() && !set("__orig_bases__", orig_bases_)) {
        return {};
    }
    PyObject *args[] = {name_.get(), bases_.get(), ns_.get()};
    Ref cls = Ref::steal(PyObject_Vectorcall(meta_.get(), args, 3, nullptr));
    if (!cls || (cell_ && !check_class_cell(cell_.get(), name_.get(), cls.get()))) {
        return {};
    }
    return cls;
}

// ---------------------------------------------------------------------------
// Our own method, looked up as attribute lookup finds it.

namespace {

// The value of the instance's `self.__dict__[name]`, as attribute lookup reads
// it: 1 with the value in `value`, 0 when the instance has no such entry (or
// no `__dict__`), -1 on error.
int instance_attribute(PyObject *self, PyObject *name, Ref &value) {
    const PyTypeObject *type = Py_TYPE(self);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) {
        return 0;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    if (!dict) {
        return -1;
    }
    PyObject *found = PyDict_GetItemWithError(dict.get(), name);  // borrowed
    if (found == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    value = Ref::borrow(found);
    return 1;
}

}  // namespace

FoundMethod find_own_method(PyObject *self, PyObject *name, const FuncSpec &spec) {
    FoundMethod found;
    PyTypeObject *type = Py_TYPE(self);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // _PyType_Lookup: the class attribute through the MRO (borrowed, may
        // be null), without running any Python code.
        PyObject *own = own_function_globals(_PyType_Lookup(type, name), spec);
        if (own != nullptr) {
            Ref own_globals = Ref::borrow(own);  // before any Python code runs
            const int shadowed = instance_attribute(self, name, found.other);
            if (shadowed == 0) {
                found.own_globals = std::move(own_globals);
            }
            return found;
        }
    }
    found.other = Ref::steal(PyObject_GetAttr(self, name));
    if (found.other && PyMethod_Check(found.other.get())) {
        if (PyObject *own = own_function_globals(PyMethod_GET_FUNCTION(found.other.get()), spec)) {
            found.own_globals = Ref::borrow(own);
            found.other.reset();
        }
    }
    return found;
}

}  // namespace drevant
