// Engine calls on the caller's thread or on the model's engine thread (see
// engine_call.h).
//
// The engine threads' state, a Hub: one mutex, and per engine model in use a
// Worker with its queue of Jobs. Ownership and locking:
// - the list of workers is read and changed with the interpreter lock held
//   only, so a caller that finds no worker and a worker that ends for
//   idleness never cross;
// - a queue and a job's state are read and changed under the hub's mutex;
//   waits on its condition variables are made with the interpreter lock
//   released, and the mutex is never held while asking for the interpreter
//   lock or running Python code (no reference is let go of under it);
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

#ifdef _WIN32
#include <process.h>
#define DREVANT_GETPID _getpid
#else
#include <unistd.h>
#define DREVANT_GETPID getpid
#endif

namespace drevant {

namespace {

using Clock = std::chrono::steady_clock;

// An engine thread with no call for this long ends.
constexpr auto kIdle = std::chrono::seconds(2);
// A waiting caller checks for signals this often (see engine_lock.cpp).
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

std::atomic<bool> g_enabled{false};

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

Ref call_here(PyObject *model, PyObject *generate, std::initializer_list<PyObject *> args,
              PyObject *names) {
    const Ref held = Ref::borrow(model);
    if (!engine_enter(model)) {
        return {};
    }
    Ref result;
    try {
        const Inside inside;
        result = call(generate, args, names);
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
    std::condition_variable wake;
};

struct Hub {
    long pid = 0;
    std::mutex mutex;
    std::vector<std::shared_ptr<Worker>> workers;
};

Hub *g_hub = nullptr;  // never freed: its threads may use it until exit

// This process's hub; throws std::bad_alloc.
Hub &hub() {
    const long pid = static_cast<long>(DREVANT_GETPID());
    if (g_hub == nullptr || g_hub->pid != pid) {
        g_hub = new Hub();  // a forked child's own; the parent's stays as it was
        g_hub->pid = pid;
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

// The worker's next job, waited for with the interpreter lock released; null
// when none came for kIdle, and then the worker is no longer listed.
std::shared_ptr<Job> next_job(Hub &h, Worker &w) {
    const auto deadline = Clock::now() + kIdle;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            if (!w.queue.empty()) {
                std::shared_ptr<Job> job = std::move(w.queue.front());
                w.queue.pop_front();
                job->state = Job::State::Running;
                return job;
            }
            // With the interpreter lock held no caller can find this worker
            // and queue a job before it is unlisted.
            if (Clock::now() >= deadline) {
                remove_worker(h, &w);
                return {};
            }
        }
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            w.wake.wait_until(lock, deadline, [&w] { return !w.queue.empty(); });
        }
        Py_END_ALLOW_THREADS
    }
}

// Runs a job's call on this thread, under the model's lock and in the
// caller's context, then hands its outcome over.
void run(Hub &h, Job &job) {
    Ref result;
    if (engine_enter(job.model.get())) {
        {
            const Inside inside;
            if (PyContext_Enter(job.context.get()) == 0) {
                const std::size_t n = job.args.size();
                PyObject *stack[kMaxCallArgs + 1];
                for (std::size_t i = 0; i < n; ++i) {
                    stack[1 + i] = job.args[i].get();
                }
                const std::size_t nkw =
                    job.names ? static_cast<std::size_t>(PyTuple_GET_SIZE(job.names.get())) : 0;
                result = Ref::steal(PyObject_Vectorcall(job.generate.get(), stack + 1,
                                                        (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                        job.names.get()));
                PyObject *pending = PyErr_GetRaisedException();
                if (PyContext_Exit(job.context.get()) < 0) {
                    PyErr_Clear();  // entered just above on this thread: cannot fail
                }
                PyErr_SetRaisedException(pending);
            }
        }
        engine_leave(job.model.get());
    }
    Ref error = result ? Ref() : Ref::steal(PyErr_GetRaisedException());
    // The worker keeps no model alive once the call is over.
    job.generate.reset();
    job.args.clear();
    job.names.reset();
    job.context.reset();
    job.model.reset();
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        job.state = Job::State::Done;
        if (!job.abandoned) {
            job.result = std::move(result);  // into empty Refs: nothing is let go of
            job.error = std::move(error);
        }
        job.done.notify_all();
    }
    // An abandoned call's outcome is let go of here, with the interpreter lock.
}

// The engine thread's target: runs the jobs of its worker until it is idle.
PyObject *worker_main(PyObject *capsule, PyObject *) {
    auto *ref = static_cast<WorkerRef *>(PyCapsule_GetPointer(capsule, kWorkerCapsule));
    if (ref == nullptr) {
        return nullptr;
    }
    Hub &h = *ref->hub;
    const std::shared_ptr<Worker> w = ref->worker;
    while (std::shared_ptr<Job> job = next_job(h, *w)) {
        run(h, *job);
    }
    Py_RETURN_NONE;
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
    Ref thread = thread_type ? call(thread_type.get(),
                                    {target.get(), K.engine_thread_name, Py_True}, K.thread_kw)
                             : Ref();
    return thread && call_method(thread.get(), N.start, {});
}

// Fails the jobs queued for a worker whose thread could not start, with the
// error set now (which stays set).
void fail_queued(Hub &h, Worker &w) {
    PyObject *error = PyErr_GetRaisedException();
    std::deque<std::shared_ptr<Job>> failed;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        failed.swap(w.queue);
        for (const std::shared_ptr<Job> &job : failed) {
            job->state = Job::State::Done;
            job->error = Ref::borrow(error);
            job->done.notify_all();
        }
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
        remove_worker(h, w.get());
        fail_queued(h, *w);
        return {};
    }
    return w;
}

// Waits for job with the interpreter lock released; false with the exception
// of a signal handler that raised meanwhile, the job withdrawn or abandoned.
bool wait_for(Hub &h, Worker &w, const std::shared_ptr<Job> &job) {
    for (;;) {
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
        if (PyErr_CheckSignals() < 0) {
            std::lock_guard<std::mutex> lock(h.mutex);
            if (job->state == Job::State::Queued) {
                // The caller still holds the job: erasing the queue's copy
                // frees nothing under the mutex.
                w.queue.erase(std::find(w.queue.begin(), w.queue.end(), job));
                job->state = Job::State::Withdrawn;
            } else {
                job->abandoned = true;
            }
            return false;
        }
    }
}

Ref hand_over(PyObject *model, PyObject *generate, std::initializer_list<PyObject *> args,
              PyObject *names) {
    if (args.size() > kMaxCallArgs) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for an engine call");
        return {};
    }
    Hub &h = hub();
    auto job = std::make_shared<Job>();
    job->model = Ref::borrow(model);
    job->generate = Ref::borrow(generate);
    job->names = Ref::borrow(names);
    job->args.reserve(args.size());
    for (PyObject *a : args) {
        job->args.push_back(Ref::borrow(a));
    }
    job->context = Ref::steal(PyContext_CopyCurrent());
    if (!job->context) {
        return {};
    }
    const std::shared_ptr<Worker> w = worker_for(h, model);
    if (!w) {
        return {};
    }
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        if (job->state == Job::State::Queued) {  // not failed by a thread that could not start
            w->queue.push_back(job);
        }
    }
    w->wake.notify_one();
    if (!wait_for(h, *w, job)) {
        return {};
    }
    if (job->error) {
        PyErr_SetRaisedException(job->error.release());
        return {};
    }
    return std::move(job->result);
}

}  // namespace

Ref engine_call(PyObject *model, PyObject *generate, std::initializer_list<PyObject *> args,
                PyObject *names) {
    if (t_inside == 0 && g_enabled.load(std::memory_order_relaxed)) {
        return hand_over(model, generate, args, names);
    }
    return call_here(model, generate, args, names);
}

bool engine_threads_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void set_engine_threads_enabled(bool enabled) {
    g_enabled.store(enabled, std::memory_order_relaxed);
}

}  // namespace drevant
