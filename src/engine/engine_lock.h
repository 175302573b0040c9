// One call at a time into each engine model.
//
// An engine model's generate keeps per-call state on the model object (it
// rebuilds one shared options dictionary on every call), so two threads
// inside one model at once can swap each other's state, e.g. two streams'
// caches. Every call into a model's generate therefore runs under that
// model's own lock:
// - one lock per engine model object, for as long as calls use it: the
//   entry is made by the first caller and dropped when its last user leaves,
//   so the lock keeps no model alive (each user holds a strong reference to
//   the model while it is inside, so its address names it alone);
// - re-entrant for the thread that holds it, so an engine that calls back
//   into a recognizer sharing the model on the same thread goes on;
// - waiting releases the interpreter lock, and a signal handler that raises
//   (Ctrl-C in the main thread) ends the wait with its exception;
// - calls into different models never wait for each other.
// The registry is guarded by the interpreter lock. A forked child starts
// with a registry of its own: a lock held in the parent at the fork belongs
// to a thread the child does not have, but for the thread that forked, which
// goes on in the child inside its calls and keeps its hold on their models. The calls themselves are made through
// engine_call.h, which takes this lock on the thread that runs the call.
#pragma once

#include "core/ref.h"

namespace drevant {

// Takes model's lock; false with an exception set when the wait was ended
// by a signal handler's exception or no lock could be made. Each successful
// call is paired with one engine_leave on the same thread.
bool engine_enter(PyObject *model);

// How many forks this process is from the one that first asked: a number
// that changes in a forked child (state made before the fork is the
// parent's). Cheap: an atomic load.
unsigned long fork_generation() noexcept;

// Gives back one level of model's lock. Touches no Python state: a pending
// exception stays as it is.
void engine_leave(PyObject *model);

}  // namespace drevant
