// Helpers shared by the class bodies: interned names and the other objects
// made once at module exec (kept in the process state, state.h),
// module-level name lookup, logging through the host's logger, the class
// locks, and the re-raise of recognition errors as RuntimeError. Calls with
// keywords are call.h's.
#pragma once

#include "binding/binding.h"
#include "core/call.h"
#include "core/constants.h"
#include "core/ref.h"
#include "core/state.h"

#include <exception>

namespace drevant {

// Interned (and so immortal) strings, made once per process.
inline constexpr Names &N = g_state.names;
bool init_names();

// Every other object the bodies use unchanged from call to call (state.h).
inline constexpr Constants &K = g_state.constants;
// Makes K and the keyword name tuples of every call (KeywordTuples); false
// with an exception set. Needs the names.
bool init_constants();

// A module-level name as the body of a Python function reads it: the module
// namespace, then the builtins; NameError when neither has it.
Ref global(PyObject *globals, PyObject *name);

Ref getattr(PyObject *obj, PyObject *name);
bool setattr(PyObject *obj, PyObject *name, PyObject *value);

// logger.<level>(message), the logger read from the module namespace now.
bool log(PyObject *globals, PyObject *level, PyObject *message);
bool log(PyObject *globals, PyObject *level, Ref message);

// `except Exception as e: logger.error(log_prefix + str(e))` in the body of
// member of def, with an exception set. An exception that is not an Exception
// (an exit request, an interrupt) is left raised and the result is empty.
// Otherwise the caught exception is returned, with str(e) in `text`, its
// traceback holding the member's frame, and no error is set; when the
// handler itself fails, that error is set, with the caught one as its
// context, and the result is empty.
Ref catch_and_log(const Def &def, const char *log_prefix, Ref &text);

// Sets the error raised inside the handler of `caught` (one is set now) with
// `caught` as its context, as in an except block.
void fail_in_handler(Ref caught);

// The handler above, then RuntimeError(message_prefix + str(e)) raised from
// the caught exception. Returns an empty Ref.
Ref reraise_as_runtime(const Def &def, const char *log_prefix, const char *message_prefix);

// Runs body with the lock held (lock.acquire() / lock.release(), the lock's
// own methods); the lock is released however body ends.
template <class Guarded>
Ref with_lock(PyObject *lock, Guarded &&body) {
    Ref got = call_method(lock, N.acquire);
    if (!got) {
        return {};
    }
    Ref result;
    try {
        result = body();
    } catch (const std::exception &) {
        // A native failure inside the body (turned into a Python error by
        // the binding layer) must not leave the class lock held. A thread
        // that the interpreter ends at exit (ref.h) is not caught: it
        // unwinds without the interpreter lock and releases nothing.
        PyObject *pending = PyErr_GetRaisedException();
        Ref released = call_method(lock, N.release);
        if (!released) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(pending);
        throw;
    }
    PyObject *pending = result ? nullptr : PyErr_GetRaisedException();
    Ref released = call_method(lock, N.release);
    if (!released) {
        if (pending != nullptr) {
            PyObject *now = PyErr_GetRaisedException();
            PyException_SetContext(now, pending);
            PyErr_SetRaisedException(now);
        }
        return {};
    }
    if (pending != nullptr) {
        PyErr_SetRaisedException(pending);
    }
    return result;
}

}  // namespace drevant
