// The module's binding layer.
//
// A member of a class is declared once, as data: a FuncSpec with its name,
// qualified name, doc string, a table of parameters (name, declared type,
// annotation text, default) and its return convention. The native function
// type built from a FuncSpec behaves like a Python function where callers can
// see it: it binds as a method, carries __name__, __qualname__, __doc__,
// __module__, __defaults__, __annotations__ and __signature__, and parses its
// arguments with Python's own rules and messages. Its body receives the
// arguments already bound, checked and converted.
#pragma once

#include "ref.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace drevant {

// Declared type of a parameter: what a call may pass and what the body gets.
enum class Kind : std::uint8_t {
    Any,   // anything, unchecked
    Str,   // exactly str
    List,  // exactly list
    Dict,  // exactly dict
    Int,   // anything int() accepts as a number; the body gets the int
    Bool,  // anything; the body gets Py_True or Py_False
};

// Return convention: what the member may hand back.
enum class Ret : std::uint8_t {
    Any,
    Str,   // exact str or None
    List,  // exact list or None
};

// A parameter default, created when the function object is created (that is,
// when its class is created) and shared by every call.
struct Default {
    enum class Tag : std::uint8_t { Required, Str, Int, True, False, Make } tag;
    const char *text = nullptr;
    long number = 0;
    // For Make: builds the default from the module namespace (may fail).
    PyObject *(*make)(PyObject *globals) = nullptr;
};

constexpr Default required() { return {Default::Tag::Required}; }
constexpr Default dstr(const char *s) { return {Default::Tag::Str, s}; }
constexpr Default dint(long n) { return {Default::Tag::Int, nullptr, n}; }
constexpr Default dbool(bool b) { return {b ? Default::Tag::True : Default::Tag::False}; }
constexpr Default dmake(PyObject *(*make)(PyObject *)) {
    return {Default::Tag::Make, nullptr, 0, make};
}

struct Param {
    const char *name;
    Kind kind = Kind::Any;
    const char *annotation = nullptr;  // text of the declared type, or none
    Default def = required();
};

struct FuncObject;

// What a body receives: the function object (its module namespace and its
// defining class) and the bound, converted arguments in parameter order.
struct Call {
    FuncObject *fn;
    PyObject *const *args;  // borrowed for the duration of the call

    PyObject *operator[](std::size_t i) const { return args[i]; }
    bool flag(std::size_t i) const { return args[i] == Py_True; }
    PyObject *globals() const;
    PyObject *klass() const;
};

using Body = PyObject *(*)(const Call &);

struct FuncSpec {
    const char *name;
    const char *qualname;
    const char *doc;  // nullptr: no doc string
    std::span<const Param> params;
    const char *return_annotation = nullptr;
    Ret ret = Ret::Any;
    Body body = nullptr;
    // Local functions owned by this one (visible to the garbage collector's
    // referents, as a code object's nested code objects are).
    std::span<const FuncSpec *const> locals = {};
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FuncSpec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *module;
    PyObject *defaults;     // tuple, or NULL when no parameter has a default
    PyObject *annotations;  // dict of str
    PyObject *globals;      // the module namespace
    PyObject *klass;        // the class the function was defined in, or NULL
    PyObject *locals;       // tuple of local function objects, or NULL
    PyObject *dict;
    PyObject *signature;    // cached inspect.Signature
    PyObject *weakreflist;
    Py_ssize_t ndefaults;
    // Parameter names as interned str, in order.
    PyObject **param_names;
};

extern PyTypeObject FuncType;

bool binding_ready();  // readies FuncType; false with an exception set

// Creates the function object of a spec (defaults evaluated now).
Ref make_function(const FuncSpec &spec, PyObject *globals);

// Applies a member's return convention; false with TypeError set when the
// value is not allowed. Bodies call it inside their own error handling where
// the return lies inside it; the layer applies it to every result as well.
bool check_return(const FuncSpec &spec, PyObject *value);

// Builds a class through its base's metaclass: the namespace comes from the
// metaclass's __prepare__ and is filled in the order of the calls below; the
// class is made by calling the metaclass.
class ClassBuilder {
public:
    // base may be NULL for a plain class (metaclass type, no bases).
    ClassBuilder(PyObject *globals, const char *name, PyObject *base);

    bool ok() const { return static_cast<bool>(ns_); }
    bool set(const char *key, Ref value);
    bool method(const FuncSpec &spec);
    bool classmethod(const FuncSpec &spec);
    bool staticmethod(const FuncSpec &spec);
    bool property(const FuncSpec &getter);
    // Calls the metaclass; ties the functions to the new class (zero-argument
    // super()).
    Ref finish();

private:
    bool add(const FuncSpec &spec, PyObject *(*wrap)(PyObject *));
    PyObject *globals_;
    const char *name_;
    Ref bases_;
    Ref meta_;
    Ref ns_;
    Ref functions_;  // list of the function objects made for this class
};

}  // namespace drevant
