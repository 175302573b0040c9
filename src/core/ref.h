// Reference handles for Python objects: Ref owns, Borrowed does not.
//
// Every strong reference held by C++ code lives in a Ref, down to the place
// where the interpreter or a C API function that steals takes it over. A Ref
// is created either by stealing a new reference (Ref::steal, the usual case
// for results of the C API) or by taking a new reference to a borrowed one
// (Ref::borrow). Moving transfers ownership; release() hands the reference
// over to the interpreter (the binding layer's native body returning a
// body's result) or to a C API function that steals it.
//
// A function that hands back a reference it does not own returns Borrowed:
// valid for as long as its owner keeps it, it cannot be stolen or released.
// A raw PyObject * anywhere in the module is likewise a borrowed one
// (arguments, a Ref's get()).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace drevant {

// The unwinding of a thread that the interpreter ends at exit: a daemon
// thread that asks for the interpreter lock back while the interpreter is
// finalizing is ended there (pthread_exit), and its C++ frames are unwound
// without the interpreter lock. That unwinding is no std::exception, and the
// module's handlers catch only std::exception, so it goes on untouched; the
// Refs it unwinds leave their objects alone (below).
//
// It may begin wherever Python code runs, and letting go of a reference runs
// Python code (a finalizer that sleeps, say). An unwinding that meets a
// noexcept frame ends the process (std::terminate), so no function that can
// run Python code is noexcept: not Ref's destructor, reset() or assignment,
// nor anything that calls them. The standard containers' own destructors and
// clear() are noexcept whatever their elements: a container of Refs is
// emptied in a frame of the module's first (RefVector below; a Job's
// references are let go of by its own methods, engine_call.cpp).

// Whether the interpreter has begun finalizing. It sets this before it ends
// any daemon thread, and it is read from the interpreter's own state, so it
// holds whatever the host did to the exit callbacks.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the interpreter lock; false only while the
// interpreter ends the thread (its thread state is detached then).
inline bool holds_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

// Whether a reference may be let go of now: always, but on a thread that the
// interpreter is ending at exit.
inline bool may_release() noexcept { return !interpreter_finalizing() || holds_interpreter(); }

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // A thread being ended by the interpreter leaves its references alone.
    ~Ref() noexcept(false) {
        if (p_ != nullptr && may_release()) {
            Py_DECREF(p_);
        }
    }

    Ref &operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference (may be NULL, meaning an error is set).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // A borrowed reference is not there to be stolen.
    static Ref steal(const class Borrowed &) = delete;
    // Takes a new reference to a borrowed one (may be NULL).
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership; the caller owns the returned reference.
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    void reset() { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

// A reference owned elsewhere (see above). It converts to PyObject * for the
// C API; its copy constructor is its own, so that it cannot be passed through
// `...` (PyUnicode_FromFormat and the like take get()).
class Borrowed {
public:
    Borrowed() noexcept = default;
    explicit Borrowed(PyObject *p) noexcept : p_(p) {}
    // A living Ref's object; a temporary's would be gone with it.
    Borrowed(const Ref &owner) noexcept : p_(owner.get()) {}
    Borrowed(Ref &&) = delete;
    Borrowed(const Borrowed &other) noexcept : p_(other.p_) {}
    Borrowed &operator=(const Borrowed &other) noexcept {
        p_ = other.p_;
        return *this;
    }

    PyObject *get() const noexcept { return p_; }
    operator PyObject *() const noexcept { return p_; }

private:
    PyObject *p_ = nullptr;
};

// A vector of owned references that lets go of them in its own frames, last
// first, before the vector's storage goes (see the unwinding above).
class RefVector {
public:
    RefVector() = default;
    RefVector(const RefVector &) = delete;
    RefVector &operator=(const RefVector &) = delete;
    ~RefVector() noexcept(false) { clear(); }

    void clear() {
        while (!items_.empty()) {
            const Ref last = std::move(items_.back());
            items_.pop_back();
        }
    }
    void reserve(std::size_t n) { items_.reserve(n); }
    void push_back(Ref r) { items_.push_back(std::move(r)); }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const Ref &operator[](std::size_t i) const noexcept { return items_[i]; }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }

private:
    std::vector<Ref> items_;
};

// A new reference to None, the result of a body that returns nothing.
inline Ref none() noexcept { return Ref::borrow(Py_None); }

}  // namespace drevant
