// Per-model engine locks (see engine_lock.h).
#include "engine/engine_lock.h"

#include <pythread.h>

#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace drevant {

namespace engine {

struct Entry {
    PyObject *model = nullptr;  // the key; never followed
    PyThread_type_lock lock = nullptr;
    unsigned long owner = 0;  // the thread holding the lock, when depth > 0
    std::size_t depth = 0;    // levels held by owner
    std::size_t users = 0;    // threads inside or waiting, each level counted

    ~Entry() {
        if (lock != nullptr) {
            PyThread_free_lock(lock);
        }
    }
};

// The entries of the models in use. Few models are in use at any time (each
// is a loaded engine), so a short list searched from the front serves; a few
// freed entries are kept with their locks for the next models.
struct Registry {
    Registry() {
        try {
            spare.reserve(8);
        } catch (const std::bad_alloc &) {
            // No entries are kept then.
        }
    }

    std::vector<std::unique_ptr<Entry>> active;
    std::vector<std::unique_ptr<Entry>> spare;
};

// The locks' process-wide state, constant-initialised (all zero) before any
// code runs and never released: this process's registry and the fork
// generation it was made in (never freed: used until exit); how many forks
// this process is from the first, and the thread that made the latest one.
struct LockState {
    Registry *registry;
    unsigned long registry_generation;
    std::atomic<unsigned long> fork_generation;
    std::atomic<unsigned long> forked_by;
};

constinit LockState g_locks{};

}  // namespace engine

namespace {

using engine::Entry;
using engine::g_locks;
using engine::Registry;

#ifndef _WIN32
void on_fork_child() noexcept {
    g_locks.forked_by.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
    g_locks.fork_generation.fetch_add(1, std::memory_order_relaxed);
}
#endif

// Into a forked child's registry: the levels of the parent's locks that the
// thread that forked held, each on a lock of the child's own (the parent's
// lock object is left as it was). That thread goes on in the child, inside
// its calls, and gives them back there; every other holder is gone.
void keep_forkers_levels(const Registry &parent, Registry &child) {
    const unsigned long me = g_locks.forked_by.load(std::memory_order_relaxed);
    for (const auto &held : parent.active) {
        if (held->depth == 0 || held->owner != me) {
            continue;
        }
        auto e = std::make_unique<Entry>();
        e->lock = PyThread_allocate_lock();
        if (e->lock == nullptr) {
            throw std::bad_alloc();
        }
        PyThread_acquire_lock(e->lock, NOWAIT_LOCK);  // new, so free
        e->model = held->model;
        e->owner = me;
        e->depth = held->depth;
        e->users = held->depth;  // its own levels: its waiters are gone
        child.active.push_back(std::move(e));
    }
}

// This process's registry. A forked child makes its own, the parent's left as
// it was (its locks may be held by threads the child does not have), keeping
// the levels held by the thread that forked. Throws std::bad_alloc.
Registry &registry() {
    Registry *&r = g_locks.registry;
    const unsigned long now = fork_generation();
    if (r == nullptr || g_locks.registry_generation != now) {
        auto made = std::make_unique<Registry>();
        if (r != nullptr) {
            keep_forkers_levels(*r, *made);
        }
        r = made.release();  // never destroyed: used until exit
        g_locks.registry_generation = now;
    }
    return *r;
}

Entry *find(PyObject *model) {
    for (const auto &e : registry().active) {
        if (e->model == model) {
            return e.get();
        }
    }
    return nullptr;
}

// The entry of model, made when it has none; NULL with an exception set.
Entry *entry_for(PyObject *model) {
    if (Entry *e = find(model)) {
        return e;
    }
    Registry &r = registry();
    std::unique_ptr<Entry> e;
    try {
        if (!r.spare.empty()) {
            e = std::move(r.spare.back());
            r.spare.pop_back();
        } else {
            e = std::make_unique<Entry>();
            e->lock = PyThread_allocate_lock();
            if (e->lock == nullptr) {
                PyErr_NoMemory();
                return nullptr;
            }
        }
        e->model = model;
        r.active.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
    return r.active.back().get();
}

// One user fewer; the entry is dropped with its last user.
void drop_user(Entry *e) {
    if (--e->users > 0) {
        return;
    }
    Registry &r = registry();
    auto it = std::find_if(r.active.begin(), r.active.end(),
                           [e](const std::unique_ptr<Entry> &p) { return p.get() == e; });
    std::unique_ptr<Entry> gone = std::move(*it);
    *it = std::move(r.active.back());
    r.active.pop_back();
    gone->model = nullptr;
    if (r.spare.size() < r.spare.capacity()) {
        r.spare.push_back(std::move(gone));  // within the reserved room: cannot throw
    }
}

// A signal that arrives after the last check and before the wait begins
// interrupts nothing: its handler runs at the next check. The wait is
// therefore made in slices, with a check between them, so that Ctrl-C ends
// it within one slice whenever it came.
constexpr PY_TIMEOUT_T kWaitSliceMicroseconds = 20'000;

// Waits for e's lock with the interpreter lock released; false with the
// exception of a signal handler that raised meanwhile.
bool wait_for(Entry *e) {
    for (;;) {
        PyLockStatus got;
        Py_BEGIN_ALLOW_THREADS
        got = PyThread_acquire_lock_timed(e->lock, kWaitSliceMicroseconds, 1);
        Py_END_ALLOW_THREADS
        if (got == PY_LOCK_ACQUIRED) {
            return true;
        }
        if (PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

}  // namespace

bool engine_enter(PyObject *model) {
    Entry *e = entry_for(model);
    if (e == nullptr) {
        return false;
    }
    const unsigned long me = PyThread_get_thread_ident();
    ++e->users;
    if (e->depth > 0 && e->owner == me) {
        ++e->depth;
        return true;
    }
    // The entry stays while this thread waits: it is one of its users.
    if (PyThread_acquire_lock(e->lock, NOWAIT_LOCK) == 0 && !wait_for(e)) {
        drop_user(e);
        return false;
    }
    e->owner = me;
    e->depth = 1;
    return true;
}

void engine_leave(PyObject *model) {
    Entry *e = find(model);
    if (e == nullptr) {
        return;
    }
    if (--e->depth == 0) {
        e->owner = 0;
        PyThread_release_lock(e->lock);
    }
    drop_user(e);
}

unsigned long fork_generation() noexcept {
#ifndef _WIN32
    // Registered once, before the first state that a fork must leave behind.
    static const bool registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
    (void)registered;
#endif
    return g_locks.fork_generation.load(std::memory_order_relaxed);
}

}  // namespace drevant
