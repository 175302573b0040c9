// Owning reference handle for Python objects.
//
// Every strong reference held by C++ code lives in a Ref. A Ref is created
// either by stealing a new reference (Ref::steal, the usual case for results
// of the C API) or by taking a new reference to a borrowed one (Ref::borrow).
// Moving transfers ownership; release() hands the reference back to the C
// API (for return values).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace drevant {

// The thread-exit unwinding: the one with which the interpreter ends a thread
// at exit. A daemon thread that asks for the interpreter lock back while the
// interpreter is finalizing is ended there (pthread_exit), and its C++ frames
// are unwound without the interpreter lock. It is no std::exception, and the
// module's handlers catch only std::exception, so it goes on untouched; the
// Refs it unwinds leave their objects alone (below).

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
    ~Ref() {
        if (p_ != nullptr && may_release()) {
            Py_DECREF(p_);
        }
    }

    Ref &operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes over a new reference (may be NULL, meaning an error is set).
    static Ref steal(PyObject *p) noexcept { return Ref(p); }
    // Takes a new reference to a borrowed one (may be NULL).
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // Gives up ownership; the caller owns the returned reference.
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject *p) noexcept : p_(p) {}
    PyObject *p_ = nullptr;
};

}  // namespace drevant
