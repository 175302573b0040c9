// The module's binding layer.
//
// A member of a class is declared once, as data: a FuncSpec with its name,
// qualified name, doc string, a table of parameters (name, annotation text,
// default), its generated thunk and its return convention. The members' data is
// generated from the type stub (tools/gen_members.py). Each member becomes a
// Python function made from a one-line forwarding def with the member's own
// parameter list, whose body passes its arguments on to the native body it
// closes over: the interpreter binds it as a method and checks the shape of
// every call, and inspect sees an ordinary def. The native body runs the
// member's generated thunk, which converts the arguments by their declared
// types and calls the typed C++ body, and checks what it returns.
#pragma once

#include "core/ref.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace drevant {

// Return convention: what the member may hand back.
enum class Ret : std::uint8_t {
    Any,
    Str,   // exact str or None
    List,  // exact list or None
};

// A parameter of a member: its name, the text of its declared type (or
// none) and how its default is made, when it has one: from the module
// namespace, when the function object is created (that is, when its class
// is created), shared by every call.
struct Param {
    const char *name;
    const char *annotation = nullptr;
    Ref (*make_default)(PyObject *globals) = nullptr;  // null: required
};

// A new list of these numbers (a list default); null with an exception set.
Ref int_list(std::initializer_list<long> numbers);

struct Native;
struct FuncSpec;

// What a member's body receives besides its arguments: the def it runs for
// (its native body: the member's spec, module namespace and class cell).
struct Def {
    const Native *fn;

    const FuncSpec &spec() const;
    Borrowed globals() const;
    // The class the member was defined in, as `super().name` reads it from
    // the class cell now (whatever the cell holds): a new reference, or null
    // with NameError set for an empty cell (RuntimeError for a member made
    // without one).
    Ref klass() const;
    // Adds the member's own frame (its forwarding def's, when that is the
    // frame running now) to the traceback of the exception being raised, as
    // an exception passing through the def gets it. For the body's catch
    // sites: what it catches has not left the def. No effect without an
    // exception set.
    void trace_here() const;
};

// The converters of the declared types, which the generated thunks call on
// each argument before the body runs (tools/gen_members.py: CONVERTERS):
// argument `i` of `def`'s member, `value` (borrowed from the caller), into
// `out`; false with TypeError set (naming the member and the parameter) when
// the value is not of the type, or with the exception of its conversion.
namespace convert {

bool str(const Def &def, std::size_t i, PyObject *value, PyObject *&out);   // exactly str
bool list(const Def &def, std::size_t i, PyObject *value, PyObject *&out);  // exactly list
bool dict(const Def &def, std::size_t i, PyObject *value, PyObject *&out);  // exactly dict
// Anything int() accepts as a number; `out` holds the int.
bool to_int(const Def &def, std::size_t i, PyObject *value, Ref &out);
// Exactly int (no bool, no subclass).
bool exact_int(const Def &def, std::size_t i, PyObject *value, PyObject *&out);
// Anything, by its truth.
bool truth(const Def &def, std::size_t i, PyObject *value, bool &out);
// Exactly True or False.
bool exact_bool(const Def &def, std::size_t i, PyObject *value, bool &out);

}  // namespace convert

// A member's generated thunk: converts the arguments (borrowed for the call,
// in parameter order) and runs the body with them. Its result is a new
// reference, or an empty Ref with an exception set; the binding layer hands
// it to the interpreter.
using Thunk = Ref (*)(const Def &def, PyObject *const *args);

struct FuncSpec {
    const char *name;
    const char *qualname;
    const char *doc;  // nullptr: no doc string
    std::span<const Param> params;
    const char *return_annotation = nullptr;
    Ret ret = Ret::Any;
    Thunk thunk = nullptr;
    // Local functions owned by this one, made with it and held by its native
    // body (visible to the garbage collector's referents).
    std::span<const FuncSpec *const> locals = {};
};

// The native body a function made by this layer forwards to.
struct Native {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec *spec;
    PyObject *globals;  // the module namespace
    PyObject *cell;     // the class cell, or NULL for a member that reads none
    PyObject *code;     // the forwarding def's code object
    PyObject *locals;   // tuple of local functions, or NULL
};

bool binding_ready();  // readies the native body type; false with an exception set

// Enters the source of every function made so far into linecache, under the
// file name their code carries, so that tracebacks, inspect and warnings
// show the members' def lines; false with an exception set.
bool register_source();

// Creates the Python function of a spec (defaults evaluated now); `cell` is
// the class cell its body reads the defining class from, or null.
Ref make_function(const FuncSpec &spec, PyObject *globals, PyObject *cell = nullptr);

// The module namespace of `fn` when it is a function this layer made from
// `spec` and still forwarding to its own native body (code and closure as
// made), else null. No exception is ever set.
Borrowed own_function_globals(PyObject *fn, const FuncSpec &spec);

// Applies a member's return convention; false with TypeError set when the
// value is not allowed. Bodies call it inside their own error handling where
// the return lies inside it; the layer applies it to every result as well.
bool check_return(const FuncSpec &spec, PyObject *value);

// Whether a member reads the class cell (zero-argument super()).
enum class ClassCell : std::uint8_t { Unused, Used };

// How a member enters its class: as the function itself, or wrapped.
enum class MemberKind : std::uint8_t { Method, ClassMethod, StaticMethod, Property };

// One member of a class, in the class's table of members.
struct MemberSpec {
    const FuncSpec *spec;
    MemberKind kind = MemberKind::Method;
    ClassCell cell = ClassCell::Unused;
};

// Builds a class as a class statement does: the bases resolved through
// __mro_entries__, the metaclass calculated from them, the namespace from its
// __prepare__ filled in the order of the calls below, then (in finish) the
// class cell passed as __classcell__, __orig_bases__ where the bases changed,
// the metaclass called and the cell checked.
class ClassBuilder {
public:
    // base may be NULL for a plain class (no bases).
    ClassBuilder(PyObject *globals, const char *name, PyObject *base);

    bool ok() const { return static_cast<bool>(ns_); }
    bool set(const char *key, Ref value);
    bool method(const FuncSpec &spec, ClassCell cell = ClassCell::Unused);
    bool classmethod(const FuncSpec &spec);
    bool staticmethod(const FuncSpec &spec);
    bool property(const FuncSpec &getter);
    bool member(const MemberSpec &member);
    Ref finish();

private:
    bool add(const FuncSpec &spec, Ref (*wrap)(PyObject *), ClassCell cell);
    PyObject *globals_;
    Ref name_;
    Ref orig_bases_;
    Ref bases_;
    Ref meta_;
    Ref ns_;
    Ref cell_;  // made when the first member reads it
};

// What `self.<name>` found, when that may be the function this layer made
// from a spec: one of
// - that very function, still our own and unshadowed (bound to some
//   instance): `own_globals` holds its module namespace (taken before any
//   Python code runs), and the caller may run its body itself there;
// - anything else, in `other`, to be called as it is.
// Neither is set after an error (an exception is set then).
struct FoundMethod {
    Ref own_globals;
    Ref other;

    bool is_own() const { return static_cast<bool>(own_globals); }
    explicit operator bool() const { return own_globals || other; }
};

// Looks `self.<name>` up for the function made from `spec`.
//
// While the instance's type keeps the generic attribute lookup, the lookup is
// followed here step by step, so that the common case makes no bound method:
// the class attribute found through the type is our own function (a
// non-data descriptor), so an entry of the instance's `__dict__` comes
// first, else the function binds to the instance. Any other case takes
// ordinary attribute lookup.
FoundMethod find_own_method(PyObject *self, PyObject *name, const FuncSpec &spec);

}  // namespace drevant
