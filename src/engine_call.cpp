// Engine calls on the caller's thread or on the model's engine thread (see
// engine_call.h).
//
// The engine threads' state, a Hub: one mutex, and per engine model in use a
// Worker with its queue of Jobs. Ownership and locking:
// - the list of workers is read and changed with the interpreter lock held;
// - a queue, a worker's `closed` and a job's state are read and changed under
//   the hub's mutex. A worker ends by closing itself, under the mutex and
//   with the interpreter lock, when its queue is empty; a caller queues only
//   on a worker that is not closed, and looks for (or makes) another one
//   otherwise;
// - waits on the condition variables are made with the interpreter lock
//   released, and the mutex is never held while asking for the interpreter
//   lock or running Python code (no reference is let go of under it). Each
//   side gives up the interpreter lock before it wakes the other (the caller
//   queues, the worker hands the outcome over, both without it), so that the
//   woken thread finds the interpreter lock free: one wake-up each way;
// - a job is shared by its caller and its worker; whichever lets go of it
//   last frees it, with the interpreter lock held.
// In a forked child the parent's hub is left as it was (its mutex may be
// held by a thread the child does not have) and a new one is made.
#include "engine_call.h"

#include "engine_lock.h"
#include "support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace drevant {

namespace {

using Clock = std::chrono::steady_clock;

// An engine thread with no call for this long ends.
constexpr auto kIdle = std::chrono::seconds(2);
// An engine thread that handed an outcome over waits this long awake for the
// next call before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(200);
// A waiting caller checks for signals this often (see engine_lock.cpp).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

std::atomic<bool> g_enabled{false};

// A pause between two looks at a flag another thread sets.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The engine calls this thread is inside, in either mode.
thread_local unsigned t_inside = 0;

struct Inside {
    Inside() noexcept { ++t_inside; }
    ~Inside() { --t_inside; }
    Inside(const Inside &) = delete;
    Inside &operator=(const Inside &) = delete;
};

// ---------------------------------------------------------------------------
// The call on this thread.

Ref call_here(PyObject *model, PyObject *generate, const CallArgs &args) {
    const Ref held = Ref::borrow(model);
    if (!engine_enter(model)) {
        return {};
    }
    Ref result;
    try {
        const Inside inside;
        result = vectorcall(generate, args);
    } catch (const std::exception &) {
        // Only the module's own failures are caught. The unwinding with which
        // the interpreter ends a thread at exit (ref.h), no std::exception,
        // runs without the interpreter lock, which guards the registry: the
        // lock stays taken then, as the thread that holds it is gone with the
        // process.
        engine_leave(model);
        throw;
    }
    engine_leave(model);
    return result;
}

// ---------------------------------------------------------------------------
// The engine threads.

struct Job {
    enum class State : std::uint8_t { Queued, Running, Done, Withdrawn };

    // The call, set by the caller and let go of by the worker once it ran.
    Ref model;
    Ref generate;
    std::vector<Ref> args;  // positional values, then keyword values
    std::size_t positional = 0;
    Ref names;
    Ref context;  // a copy of the caller's contextvars context

    // Under the hub's mutex.
    State state = State::Queued;
    bool abandoned = false;  // the caller left while the call ran
    std::condition_variable done;

    // Written by the worker before the state becomes Done; read by the
    // caller after it saw Done.
    Ref result;
    Ref error;
};

struct Worker {
    PyObject *model = nullptr;  // the key; never followed
    std::deque<std::shared_ptr<Job>> queue;
    bool started = false;                // its thread runs
    bool closed = false;                 // ended (or never started): takes no more jobs
    std::atomic<std::size_t> queued{0};  // the queue's length, readable without the mutex
    std::condition_variable wake;
};

struct Hub {
    unsigned long generation = 0;  // fork_generation() when made
    std::mutex mutex;
    std::vector<std::shared_ptr<Worker>> workers;
};

Hub *g_hub = nullptr;  // never freed: its threads may use it until exit

// This process's hub; throws std::bad_alloc.
Hub &hub() {
    const unsigned long now = fork_generation();
    if (g_hub == nullptr || g_hub->generation != now) {
        g_hub = new Hub();  // a forked child's own; the parent's stays as it was
        g_hub->generation = now;
    }
    return *g_hub;
}

// What an engine thread's target holds.
struct WorkerRef {
    Hub *hub;
    std::shared_ptr<Worker> worker;
};

constexpr const char *kWorkerCapsule = "models.drevant.engine_worker";

void drop_worker_ref(PyObject *capsule) {
    delete static_cast<WorkerRef *>(PyCapsule_GetPointer(capsule, kWorkerCapsule));
}

void remove_worker(Hub &h, const Worker *w) {
    auto it = std::find_if(h.workers.begin(), h.workers.end(),
                           [w](const std::shared_ptr<Worker> &p) { return p.get() == w; });
    if (it != h.workers.end()) {
        h.workers.erase(it);  // the thread's own WorkerRef keeps it
    }
}

// Runs a job's call on this thread, under the model's lock and in the
// caller's context; its outcome goes to `result` or `error`. The job's
// references to the call go with it: the worker keeps no model alive.
void run(Job &job, Ref &result, Ref &error) {
    if (PyContext_Enter(job.context.get()) == 0) {
        // One spare slot in front; the caller's call fits (support.h).
        PyObject *stack[1 + kMaxCallArgs];
        const std::size_t n = job.args.size();
        for (std::size_t i = 0; i < n; ++i) {
            stack[1 + i] = job.args[i].get();
        }
        try {
            result = call_here(job.model.get(), job.generate.get(),
                               CallArgs{stack + 1, n, job.positional, job.names.get()});
        } catch (const std::exception &) {
            // No C++ exception may leave the thread's target (the registry of
            // a forked child could not be made, say).
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
        }
        PyObject *pending = PyErr_GetRaisedException();
        if (PyContext_Exit(job.context.get()) < 0) {
            PyErr_Clear();  // entered just above on this thread: cannot fail
        }
        PyErr_SetRaisedException(pending);
    }
    if (!result) {
        error = Ref::steal(PyErr_GetRaisedException());
    }
    job.generate.reset();
    job.args.clear();
    job.names.reset();
    job.context.reset();
    job.model.reset();
}

// The engine thread's target: runs the jobs of its worker until none came for
// kIdle. Between two jobs it holds no interpreter lock: it hands the last
// outcome over and waits for the next job in one stretch without it.
PyObject *worker_main(PyObject *capsule, PyObject *) {
    auto *ref = static_cast<WorkerRef *>(PyCapsule_GetPointer(capsule, kWorkerCapsule));
    if (ref == nullptr) {
        return nullptr;
    }
    Hub &h = *ref->hub;
    const std::shared_ptr<Worker> w = ref->worker;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (w->closed) {  // given up on before it ran (worker_for)
            Py_RETURN_NONE;
        }
        w->started = true;
        w->wake.notify_all();
    }
    std::shared_ptr<Job> job;  // the one that ran last, its outcome not handed over yet
    Ref result, error;
    for (;;) {
        std::shared_ptr<Job> next;
        Ref dropped_result, dropped_error;  // an abandoned call's outcome
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            if (job) {
                job->state = Job::State::Done;
                // Moves into empty Refs and out of these: nothing is let go of.
                if (!job->abandoned) {
                    job->result = std::move(result);
                    job->error = std::move(error);
                } else {
                    dropped_result = std::move(result);
                    dropped_error = std::move(error);
                }
                job->done.notify_all();
                // A stream's next call usually follows at once: waiting for
                // it awake a little keeps this thread on its processor
                // (caches warm, no wake-up to pay) before it sleeps.
                lock.unlock();
                const auto until = Clock::now() + kSpin;
                while (w->queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
                    cpu_relax();
                }
                lock.lock();
            }
            if (w->wake.wait_until(lock, Clock::now() + kIdle,
                                   [&w] { return !w->queue.empty(); })) {
                next = std::move(w->queue.front());
                w->queue.pop_front();
                w->queued.store(w->queue.size(), std::memory_order_release);
                next->state = Job::State::Running;
            }
        }
        Py_END_ALLOW_THREADS
        job.reset();  // with the interpreter lock: it may be the job's last owner
        dropped_result.reset();
        dropped_error.reset();
        if (!next) {
            std::lock_guard<std::mutex> lock(h.mutex);
            if (w->queue.empty()) {
                w->closed = true;
                remove_worker(h, w.get());
                Py_RETURN_NONE;
            }
            continue;  // queued for just now: taken on the next round
        }
        job = std::move(next);
        run(*job, result, error);
    }
}

PyMethodDef worker_def = {"engine_thread", worker_main, METH_NOARGS, nullptr};

// Starts w's thread: threading.Thread(target=..., name=..., daemon=True).
bool start_thread(Hub &h, const std::shared_ptr<Worker> &w) {
    auto *ref = new (std::nothrow) WorkerRef{&h, w};
    if (ref == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    Ref capsule = Ref::steal(PyCapsule_New(ref, kWorkerCapsule, drop_worker_ref));
    if (!capsule) {
        delete ref;
        return false;
    }
    Ref target = Ref::steal(PyCFunction_New(&worker_def, capsule.get()));
    // Not the module namespace's `threading` (a host may have replaced it),
    // nor an import from the running frame (the module namespace has no
    // __builtins__ of its own).
    Ref threading =
        target ? Ref::steal(PyImport_ImportModuleLevel("threading", nullptr, nullptr, nullptr, 0))
               : Ref();
    Ref thread_type = threading ? getattr(threading.get(), N.Thread) : Ref();
    Ref thread = thread_type ? call(thread_type.get(), kw<"target">(target.get()),
                                    kw<"name">(K.engine_thread_name), kw<"daemon">(Py_True))
                             : Ref();
    return thread && call_method(thread.get(), N.start);
}

// After Thread.start() raised: whether w's thread runs all the same (the
// exception came from the wait for it to start, a signal handler's, say).
// Waits for it up to kStartWait, with the interpreter lock released; a
// thread that starts later finds its worker closed and ends at once.
constexpr auto kStartWait = std::chrono::seconds(1);

bool started_anyway(Hub &h, Worker &w) {
    PyObject *error = PyErr_GetRaisedException();
    bool started;
    Py_BEGIN_ALLOW_THREADS
    {
        std::unique_lock<std::mutex> lock(h.mutex);
        started = w.wake.wait_for(lock, kStartWait, [&w] { return w.started; });
        if (!started) {
            w.closed = true;
        }
    }
    Py_END_ALLOW_THREADS
    PyErr_SetRaisedException(error);
    return started;
}

// Fails the jobs that other callers queued for a worker whose thread did not
// start, each with a RuntimeError of its own caused by the error set now
// (which stays set, for this caller).
void fail_queued(Hub &h, Worker &w) {
    PyObject *error = PyErr_GetRaisedException();
    std::deque<std::shared_ptr<Job>> failed;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        failed.swap(w.queue);
        w.queued.store(0, std::memory_order_release);
    }
    for (const std::shared_ptr<Job> &job : failed) {
        Ref own = Ref::steal(
            PyObject_CallFunction(PyExc_RuntimeError, "s", "the engine thread did not start"));
        if (!own) {
            own = Ref::steal(PyErr_GetRaisedException());
        } else {
            PyException_SetCause(own.get(), Py_NewRef(error));
        }
        std::lock_guard<std::mutex> lock(h.mutex);
        job->state = Job::State::Done;
        job->error = std::move(own);  // into an empty Ref
        job->done.notify_all();
    }
    PyErr_SetRaisedException(error);
}

// model's worker, made with its thread when it has none; null with an
// exception set.
std::shared_ptr<Worker> worker_for(Hub &h, PyObject *model) {
    for (const std::shared_ptr<Worker> &w : h.workers) {
        if (w->model == model) {
            return w;
        }
    }
    auto w = std::make_shared<Worker>();
    w->model = model;
    h.workers.push_back(w);
    // Thread.start() waits for the thread with the interpreter lock
    // released: other callers may find the worker and queue jobs meanwhile.
    if (!start_thread(h, w)) {
        if (!started_anyway(h, *w)) {
            remove_worker(h, w.get());
            fail_queued(h, *w);
        }
        return {};  // this caller gets the error; the others' jobs go on
    }
    return w;
}

// Waits for job with the interpreter lock released, in slices with a check
// for signals before each; false with the exception of a signal handler that
// raised, the job withdrawn or abandoned.
bool wait_for(Hub &h, Worker &w, const std::shared_ptr<Job> &job) {
    for (;;) {
        if (PyErr_CheckSignals() < 0) {
            Ref late_result, late_error;  // of a call that ended just now: dropped
            std::lock_guard<std::mutex> lock(h.mutex);
            if (job->state == Job::State::Done) {
                late_result = std::move(job->result);
                late_error = std::move(job->error);
            } else if (job->state == Job::State::Queued) {
                // The caller still holds the job: erasing the queue's copy
                // frees nothing under the mutex.
                w.queue.erase(std::find(w.queue.begin(), w.queue.end(), job));
                w.queued.store(w.queue.size(), std::memory_order_release);
                job->state = Job::State::Withdrawn;
            } else {
                job->abandoned = true;
            }
            return false;
        }
        bool done;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            done = job->done.wait_for(lock, kWaitSlice,
                                      [&job] { return job->state == Job::State::Done; });
        }
        Py_END_ALLOW_THREADS
        if (done) {
            return true;
        }
    }
}

// Queues job on the worker of its model and waits for its first slice, all
// without the interpreter lock; the worker that takes it, or null with an
// exception set. A worker that closed meanwhile is passed over for a new one.
std::shared_ptr<Worker> queue_job(Hub &h, const std::shared_ptr<Job> &job, bool &done) {
    for (;;) {
        std::shared_ptr<Worker> w = worker_for(h, job->model.get());
        if (!w) {
            return {};
        }
        bool queued = false;
        bool no_memory = false;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            if (!w->closed) {
                try {
                    w->queue.push_back(job);
                    w->queued.store(w->queue.size(), std::memory_order_release);
                    queued = true;
                } catch (const std::bad_alloc &) {
                    no_memory = true;  // raised below, with the interpreter lock
                }
            }
            lock.unlock();
            if (queued) {
                w->wake.notify_one();
                lock.lock();
                done = job->done.wait_for(lock, kWaitSlice,
                                          [&job] { return job->state == Job::State::Done; });
            }
        }
        Py_END_ALLOW_THREADS
        if (no_memory) {
            PyErr_NoMemory();
            return {};
        }
        if (queued) {
            return w;
        }
    }
}

Ref hand_over(PyObject *model, PyObject *generate, const CallArgs &args) {
    Hub &h = hub();
    auto job = std::make_shared<Job>();
    job->model = Ref::borrow(model);
    job->generate = Ref::borrow(generate);
    job->names = Ref::borrow(args.kwnames);
    job->positional = args.positional;
    job->args.reserve(args.count);
    for (std::size_t i = 0; i < args.count; ++i) {
        job->args.push_back(Ref::borrow(args.values[i]));
    }
    job->context = Ref::steal(PyContext_CopyCurrent());
    if (!job->context) {
        return {};
    }
    bool done = false;
    const std::shared_ptr<Worker> w = queue_job(h, job, done);
    if (!w || (!done && !wait_for(h, *w, job))) {
        return {};
    }
    if (job->error) {
        PyErr_SetRaisedException(job->error.release());
        return {};
    }
    return std::move(job->result);
}

}  // namespace

Ref engine_call_with(PyObject *model, PyObject *generate, const CallArgs &args) {
    // Once the interpreter finalizes, a thread that sleeps without the
    // interpreter lock is ended where it asks for it back: an engine thread
    // could take a call and never finish it. Calls made then (from a
    // finalizer, say) run here.
    if (t_inside == 0 && g_enabled.load(std::memory_order_relaxed) && !interpreter_finalizing()) {
        return hand_over(model, generate, args);
    }
    return call_here(model, generate, args);
}

bool engine_threads_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void set_engine_threads_enabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace drevant
