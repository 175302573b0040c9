// Engine calls on the caller's thread or on the model's engine thread (see
// engine_call.h).
//
// The engine threads' state, a Hub: one mutex, and per engine model in use a
// Worker with its queue of Jobs. A Job is a future: the call a caller hands
// over and, once it ran, its outcome. Ownership and locking:
// - the list of workers is read and changed with the interpreter lock held;
// - a queue, a worker's `closed` and a job's state are read and changed under
//   the hub's mutex, by the methods of Worker and Job alone. A worker ends by
//   closing itself, under the mutex and with the interpreter lock, when its
//   queue is empty; a caller queues only on a worker that is not closed, and
//   looks for (or makes) another one otherwise. A call made while a thread
//   is being made, on the thread making it or on the new thread before it
//   serves, runs at once on its own thread (worker_for, queue_job);
// - waits on the condition variables are made with the interpreter lock
//   released, and the mutex is never held while asking for the interpreter
//   lock or running Python code: no reference is let go of under it (what
//   leaves a job under the mutex is moved out and let go of by whoever took
//   it, with the interpreter lock). Each side gives up the interpreter lock
//   before it wakes the other (the caller queues, the worker hands the
//   outcome over, both without it), so that the woken thread finds the
//   interpreter lock free: one wake-up each way;
// - a job is shared by its caller and its worker. Its references are let go
//   of by the side that holds it at that point, in a frame of the module's
//   (never in a destructor of the standard library's, ref.h): the call's by
//   the worker as soon as it ran (or by the caller, for a job that never
//   ran), the outcome by the caller (or by the worker, when the caller left);
// - the worker lets go of everything a call leaves behind (its context, its
//   arguments, an outcome nobody waits for) while it still counts as inside
//   that call, so that a finalizer that calls into a model runs at once on
//   the engine thread instead of waiting for it.
// In a forked child the parent's hub is left as it was (its mutex may be
// held by a thread the child does not have) and a new one is made; an engine
// thread that forked inside a call finishes that call in the child and ends
// (its caller stayed in the parent).
#include "engine/engine_call.h"

#include "engine/engine_lock.h"
#include "core/stack_room.h"
#include "core/state.h"
#include "engine/stream_batching.h"
#include "binding/support.h"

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

using Inside = InsideEngineCall;

// ---------------------------------------------------------------------------
// The call on this thread.

Ref call_here(PyObject *model, PyObject *generate, const VectorcallArgs &args) {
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

}  // namespace

namespace engine {

// ---------------------------------------------------------------------------
// Jobs and workers.

struct Worker;

// What a call came to: its result, or the exception it raised.
struct Outcome {
    Ref result;
    Ref error;

    explicit operator bool() const noexcept { return result || error; }
};

// A call handed to an engine thread, and its outcome: a future. Its state is
// written by its methods alone, each under the hub's mutex; references leave
// it only by being moved out, to be let go of by the side that took them.
class Job {
public:
    // The call generate(args) into model, with the interpreter lock: its
    // arguments held, in a copy of the caller's contextvars context (none,
    // with an exception set, when it cannot be copied) and with the room the
    // caller's thread had left. Throws std::bad_alloc.
    Job(std::mutex &mutex, PyObject *model_, PyObject *generate_, const VectorcallArgs &call,
        CallKind kind)
        : model(Ref::borrow(model_)), generate(Ref::borrow(generate_)), positional(call.positional),
          names(Ref::borrow(call.kwnames)), context(Ref::steal(PyContext_CopyCurrent())),
          stack_room(drevant::stack_room()), stream(kind == CallKind::Stream), mutex_(mutex) {
        args.reserve(call.count);
        for (std::size_t i = 0; i < call.count; ++i) {
            args.push_back(Ref::borrow(call.values[i]));
        }
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    // The call, used and let go of by the worker that runs it (by the
    // caller, when none ran it).
    Ref model;
    Ref generate;
    RefVector args;  // positional values, then keyword values
    std::size_t positional = 0;
    Ref names;
    Ref context;                        // a copy of the caller's contextvars context
    std::size_t stack_room = SIZE_MAX;  // what the caller's thread had left (stack_room.h)
    bool stream = false;                // a streaming recognizer's chunk: may join a pass

    // Lets go of the call's references, with the interpreter lock.
    void drop_call() {
        const Ref m = std::move(model), g = std::move(generate), n = std::move(names),
                  c = std::move(context);
        args.clear();
    }

    // --- The worker's side.

    // Queued to Running, the mutex held: the worker took it from its queue.
    void take() noexcept { state_ = State::Running; }

    // The same for a job behind the one taken, to join its pass; false when
    // its caller withdrew it meanwhile.
    bool take_queued() noexcept {
        if (state_ != State::Queued) {
            return false;
        }
        state_ = State::Running;
        return true;
    }

    // Running to Done, the outcome handed to the caller; without the
    // interpreter lock. What a caller that left did not take comes back, to
    // be let go of by the worker.
    Outcome finish(Outcome outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::Done;
        if (!abandoned_) {
            outcome_ = std::move(outcome);  // into empty Refs: nothing is let go of
        }
        done_.notify_all();
        return outcome;  // empty, but for an abandoned call's
    }

    // --- The caller's side, with the interpreter lock.

    // Queued to Done with `error`: no worker will run it. A job its caller
    // withdrew meanwhile keeps no error (let go of by the caller of fail).
    void fail(Ref &&error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Queued) {
            return;
        }
        state_ = State::Done;
        outcome_.error = std::move(error);  // into an empty Ref
        done_.notify_all();
    }

    // Whether it is done, after waiting for it up to one slice; the mutex is
    // held by `lock`, the interpreter lock released.
    bool wait_slice(std::unique_lock<std::mutex> &lock) {
        return done_.wait_for(lock, kWaitSlice, [this] { return state_ == State::Done; });
    }

    // Waits for the outcome with the interpreter lock released, in slices
    // with a check for signals before each. False with the exception of a
    // signal handler that raised: the job is withdrawn from w's queue when
    // it had not started, left to its worker when it had.
    bool wait(Worker &w);

    // The outcome, once done: the result, or empty with the engine's
    // exception set. What is left of the call goes with it.
    Ref outcome() {
        drop_call();
        Outcome o = std::move(outcome_);
        if (o.error) {
            PyErr_SetRaisedException(o.error.release());
            return {};
        }
        return std::move(o.result);
    }

private:
    enum class State : std::uint8_t { Queued, Running, Done, Withdrawn };

    // The caller leaves (see wait). What it may let go of, it lets go of
    // after the mutex: the call of a job withdrawn, the outcome of one that
    // ended just now.
    void withdraw(Worker &w);

    std::mutex &mutex_;
    State state_ = State::Queued;
    bool abandoned_ = false;  // the caller left while the call ran
    Outcome outcome_;         // written before Done, read by the caller after it
    std::condition_variable done_;
};

// An engine model's engine thread: its queue, and whether it takes jobs.
struct Worker {
    explicit Worker(PyObject *m) noexcept : model(m) {}

    PyObject *const model;         // the key; never followed
    const void *thread = nullptr;  // its threading.Thread object, once made; never followed
    std::deque<std::shared_ptr<Job>> queue;
    bool started = false;                // its thread runs
    bool closed = false;                 // ended (or never started): takes no more jobs
    std::atomic<std::size_t> queued{0};  // the queue's length, readable without the mutex
    std::condition_variable wake;

    // Takes job out of the queue (where fail_queued may have taken it
    // already), the mutex held. The caller still holds the job: erasing the
    // queue's copy frees nothing.
    void remove(const Job *job) {
        const auto it =
            std::find_if(queue.begin(), queue.end(),
                         [job](const std::shared_ptr<Job> &j) { return j.get() == job; });
        if (it != queue.end()) {
            queue.erase(it);
            queued.store(queue.size(), std::memory_order_release);
        }
    }
};

struct Hub {
    unsigned long generation = 0;  // fork_generation() when made
    std::mutex mutex;
    std::vector<std::shared_ptr<Worker>> workers;
};

// The engine threads' process-wide state, constant-initialised (all zero)
// before any code runs and never released: whether engine calls run on
// engine threads, and this process's hub (made on first use; a forked child
// makes its own). Never freed: its threads may use it until exit.
struct HubState {
    std::atomic<bool> engine_threads;
    Hub *hub;
};

constinit HubState g_hub_state{};

void Job::withdraw(Worker &w) {
    Outcome late;
    bool withdrawn = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (state_) {
        case State::Done: late = std::move(outcome_); break;
        case State::Queued:
            w.remove(this);
            state_ = State::Withdrawn;
            withdrawn = true;
            break;
        case State::Running: abandoned_ = true; break;  // the call is the worker's now
        case State::Withdrawn: break;
        }
    }
    if (withdrawn) {
        drop_call();
    }
}

bool Job::wait(Worker &w) {
    for (;;) {
        if (PyErr_CheckSignals() < 0) {
            withdraw(w);
            return false;
        }
        bool done;
        Py_BEGIN_ALLOW_THREADS
        {
            std::unique_lock<std::mutex> lock(mutex_);
            done = wait_slice(lock);
        }
        Py_END_ALLOW_THREADS
        if (done) {
            return true;
        }
    }
}

}  // namespace engine

namespace {

using engine::g_hub_state;
using engine::Hub;
using engine::Job;
using engine::Outcome;
using engine::Worker;

// This process's hub; throws std::bad_alloc.
Hub &hub() {
    const unsigned long now = fork_generation();
    Hub *&h = g_hub_state.hub;
    if (h == nullptr || h->generation != now) {
        h = new Hub();  // a forked child's own; the parent's stays as it was
        h->generation = now;
    }
    return *h;
}

void remove_worker(Hub &h, const Worker *w) {
    auto it = std::find_if(h.workers.begin(), h.workers.end(),
                           [w](const std::shared_ptr<Worker> &p) { return p.get() == w; });
    if (it != h.workers.end()) {
        h.workers.erase(it);  // the thread's own WorkerRef keeps it
    }
}

// ---------------------------------------------------------------------------
// The engine thread.

// What an engine thread's target holds.
struct WorkerRef {
    Hub *hub;
    std::shared_ptr<Worker> worker;
};

constexpr const char *kWorkerCapsule = "models.drevant.engine_worker";

void drop_worker_ref(PyObject *capsule) {
    delete static_cast<WorkerRef *>(PyCapsule_GetPointer(capsule, kWorkerCapsule));
}

// Runs job's call on this thread, under the model's lock and in the caller's
// context, and lets go of the call, all as part of the call: a finalizer
// that calls into a model meanwhile runs at once, here.
Outcome run(Job &job) {
    const StackBudget budget(job.stack_room);
    const Inside inside;
    Outcome o;
    if (PyContext_Enter(job.context.get()) == 0) {
        // One spare slot in front; the caller's call fits (call.h).
        PyObject *stack[1 + kMaxCallArgs];
        const std::size_t n = job.args.size();
        for (std::size_t i = 0; i < n; ++i) {
            stack[1 + i] = job.args[i].get();
        }
        try {
            o.result = call_here(job.model.get(), job.generate.get(),
                                 VectorcallArgs{stack + 1, n, job.positional, job.names.get()});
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
    if (!o.result) {
        o.error = Ref::steal(PyErr_GetRaisedException());
    }
    job.drop_call();
    return o;
}

// Lets go of an outcome nobody waits for, as part of the call that made it.
void drop_outcome(Outcome &&left) {
    const Inside inside;
    const Outcome gone = std::move(left);
}

// ---------------------------------------------------------------------------
// Passes: several streams' chunks in one engine call (stream_batching.h).

// A job that ran as part of a pass, and its outcome.
struct Ran {
    std::shared_ptr<Job> job;
    Outcome outcome;
};

// A queued stream call as gather() reads it: its keywords, held in a
// RefVector from `base` on (the generate, the names tuple, then the values).
// The names tuple is the one the streaming recognizer makes once per
// process, so calls are compared by its identity and values by position.
struct Seen {
    bool stream;
    std::size_t positional;
    std::size_t count;  // values
    std::size_t base;
    PyObject *cache = nullptr;  // its cache, when that is a dict
    bool usable = false;        // it may join a pass
};

bool is_name(PyObject *name, PyObject *wanted) {
    return name == wanted || PyUnicode_Compare(name, wanted) == 0;
}

// Whether name is one a pass gives each call of its own.
bool per_call(PyObject *name) {
    return is_name(name, N.input) || is_name(name, N.cache) || is_name(name, N.is_final);
}

// Copies job's call into held (no Python code runs: a job's caller may
// withdraw it, and let go of its call, only once Python code runs).
Seen hold(const Job &job, RefVector &held) {
    Seen s{job.stream, job.positional, job.args.size(), held.size()};
    held.push_back(job.generate);
    held.push_back(job.names);
    for (const Ref &v : job.args) {
        held.push_back(v);
    }
    return s;
}

// Reads s's cache and whether it may join a pass on model: a stream call
// with keywords only, an exact dict as its cache, model's own generate.
void read_stream_call(PyObject *model, const RefVector &held, Seen &s) {
    PyObject *names = held[s.base + 1].get();
    if (!s.stream || s.positional != 0 || names == nullptr || !PyTuple_CheckExact(names) ||
        static_cast<std::size_t>(PyTuple_GET_SIZE(names)) != s.count) {
        return;
    }
    for (std::size_t i = 0; i < s.count; ++i) {
        PyObject *value = held[s.base + 2 + i].get();
        if (is_name(PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i)), N.cache) &&
            PyDict_CheckExact(value)) {
            s.cache = value;
        }
    }
    s.usable = s.cache != nullptr && stream_batching::is_engine_generate(model, held[s.base].get());
}

// Whether b may share a's pass: the same keywords, equal values but for
// the per_call ones. Runs the values' own comparisons.
bool same_options(const RefVector &held, const Seen &a, const Seen &b) {
    PyObject *names = held[a.base + 1].get();
    if (names != held[b.base + 1].get()) {
        return false;
    }
    for (std::size_t i = 0; i < a.count; ++i) {
        if (per_call(PyTuple_GET_ITEM(names, static_cast<Py_ssize_t>(i)))) {
            continue;
        }
        const int equal =
            PyObject_RichCompareBool(held[a.base + 2 + i].get(), held[b.base + 2 + i].get(), Py_EQ);
        if (equal <= 0) {
            if (equal < 0) {
                PyErr_Clear();  // a value that cannot say: the call runs alone
            }
            return false;
        }
    }
    return true;
}

// The jobs queued behind `first` that join its pass, taken from w's queue
// into `joined`, oldest first: up to the setting less one, stream calls with
// the same options, one per cache dict, none of a cache passed over (a
// stream's chunks keep their order). With the interpreter lock; counted as
// inside an engine call, as the values' comparisons run Python code.
void gather(Hub &h, Worker &w, const Job &first, std::vector<Ran> &joined) {
    const auto limit = static_cast<std::size_t>(std::max(stream_batching::max_streams(), 0));
    if (limit < 2 || !first.stream || w.queued.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<std::shared_ptr<Job>> queued;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        queued.reserve(w.queue.size());
        for (const std::shared_ptr<Job> &j : w.queue) {
            if (j->stream) {
                queued.push_back(j);
            }
        }
    }
    PyObject *model = first.model.get();
    RefVector held;
    std::vector<Seen> seen;
    seen.reserve(queued.size() + 1);
    seen.push_back(hold(first, held));
    for (const std::shared_ptr<Job> &j : queued) {
        seen.push_back(hold(*j, held));
    }
    // Python code may run from here on.
    std::vector<std::size_t> chosen;  // indices into queued
    read_stream_call(model, held, seen[0]);
    if (seen[0].usable) {
        std::vector<PyObject *> caches{seen[0].cache};  // in the pass, or passed over
        for (std::size_t i = 1; i < seen.size() && chosen.size() + 1 < limit; ++i) {
            Seen &s = seen[i];
            read_stream_call(model, held, s);
            if (s.cache == nullptr ||
                std::find(caches.begin(), caches.end(), s.cache) != caches.end()) {
                continue;
            }
            caches.push_back(s.cache);
            if (s.usable && same_options(held, seen[0], s)) {
                chosen.push_back(i - 1);
            }
        }
    }
    if (!chosen.empty() && stream_batching::batches(model)) {
        joined.reserve(chosen.size());
        std::lock_guard<std::mutex> lock(h.mutex);
        for (const std::size_t i : chosen) {
            if (queued[i]->take_queued()) {
                w.remove(queued[i].get());
                joined.push_back(Ran{queued[i], {}});
            }
        }
    }
    held.clear();
}

// The pass's calls: one dict of keyword arguments per job.
Ref pass_calls(const Job &first, const std::vector<Ran> &joined) {
    Ref calls = Ref::steal(PyList_New(0));
    if (!calls) {
        return {};
    }
    const auto add = [&calls](const Job &job) {
        Ref kwargs = Ref::steal(PyDict_New());
        if (!kwargs) {
            return false;
        }
        for (std::size_t i = 0; i < job.args.size(); ++i) {
            PyObject *name = PyTuple_GET_ITEM(job.names.get(), static_cast<Py_ssize_t>(i));
            if (PyDict_SetItem(kwargs.get(), name, job.args[i].get()) < 0) {
                return false;
            }
        }
        return PyList_Append(calls.get(), kwargs.get()) == 0;
    };
    if (!add(first)) {
        return {};
    }
    for (const Ran &r : joined) {
        if (!add(*r.job)) {
            return {};
        }
    }
    return calls;
}

// The pass on this thread, under the model's lock and in the oldest call's
// context: the list of result lists, or empty with the exception set.
Ref pass_here(const Job &first, const std::vector<Ran> &joined) {
    PyObject *model = first.model.get();
    if (PyContext_Enter(first.context.get()) < 0) {
        return {};
    }
    Ref results;
    try {
        Ref calls = pass_calls(first, joined);
        if (calls && engine_enter(model)) {
            try {
                results = stream_batching::run(model, calls.get());
            } catch (const std::exception &) {
                engine_leave(model);  // as in call_here
                throw;
            }
            engine_leave(model);
        }
    } catch (const std::exception &) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
    }
    PyObject *pending = PyErr_GetRaisedException();
    if (PyContext_Exit(first.context.get()) < 0) {
        PyErr_Clear();  // entered just above on this thread: cannot fail
    }
    PyErr_SetRaisedException(pending);
    return results;
}

// An outcome of its own for each call of a pass whose results were no list
// of one result per call: a RuntimeError naming what came back.
Outcome failed_pass(PyObject *results, std::size_t calls) {
    Outcome o;
    PyErr_Format(PyExc_RuntimeError, "the batched pass returned %.200s for %zu calls",
                 Py_TYPE(results)->tp_name, calls);
    o.error = Ref::steal(PyErr_GetRaisedException());
    return o;
}

// Runs first with the jobs that joined it as one pass, all counted as one
// engine call: each job gets its own result, and what the calls leave is let
// go of as part of it. When the pass raises (it changed no stream then), each
// call runs alone instead, in arrival order, as without a pass. A pass that
// returns something else has run: its calls fail, none runs again.
Outcome run_pass(Job &first, std::vector<Ran> &joined) {
    Outcome o;
    bool alone = false;
    {
        const StackBudget budget(first.stack_room);
        const Inside inside;
        const std::size_t n = joined.size() + 1;
        Ref results = pass_here(first, joined);
        if (!results) {
            const Ref error = Ref::steal(PyErr_GetRaisedException());  // let go of here
            alone = true;
        } else if (PyList_CheckExact(results.get()) &&
                   static_cast<std::size_t>(PyList_GET_SIZE(results.get())) == n) {
            o.result = Ref::borrow(PyList_GET_ITEM(results.get(), 0));
            for (std::size_t i = 0; i < joined.size(); ++i) {
                joined[i].outcome.result =
                    Ref::borrow(PyList_GET_ITEM(results.get(), static_cast<Py_ssize_t>(i + 1)));
            }
        } else {
            o = failed_pass(results.get(), n);
            for (Ran &r : joined) {
                r.outcome = failed_pass(results.get(), n);
            }
        }
        if (!alone) {
            first.drop_call();
            for (Ran &r : joined) {
                r.job->drop_call();
            }
        }
    }
    if (alone) {
        o = run(first);
        for (Ran &r : joined) {
            r.outcome = run(*r.job);
        }
    }
    return o;
}

// Runs job, with the stream calls queued behind it that may join it as one
// pass (in `joined`).
Outcome serve(Hub &h, Worker &w, Job &job, std::vector<Ran> &joined) {
    try {
        const Inside inside;
        gather(h, w, job, joined);
    } catch (const std::bad_alloc &) {
        // No pass: what was taken runs alone.
    }
    if (joined.empty()) {
        return run(job);
    }
    return run_pass(job, joined);
}

// The next job of w, without the interpreter lock: after `spin` awake, then
// asleep until one comes or kIdle passed (null then).
std::shared_ptr<Job> next_job(Hub &h, Worker &w, bool spin) {
    if (spin) {
        // A stream's next call usually follows at once: waiting for it awake
        // a little keeps this thread on its processor (caches warm, no
        // wake-up to pay) before it sleeps.
        const auto until = Clock::now() + kSpin;
        while (w.queued.load(std::memory_order_acquire) == 0 && Clock::now() < until) {
            cpu_relax();
        }
    }
    std::unique_lock<std::mutex> lock(h.mutex);
    if (!w.wake.wait_until(lock, Clock::now() + kIdle, [&w] { return !w.queue.empty(); })) {
        return {};
    }
    std::shared_ptr<Job> job = std::move(w.queue.front());
    w.queue.pop_front();
    w.queued.store(w.queue.size(), std::memory_order_release);
    job->take();
    return job;
}

// Closes w when its queue is empty, with the interpreter lock; whether it did.
bool close_if_idle(Hub &h, Worker &w) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!w.queue.empty()) {
        return false;  // queued for just now
    }
    w.closed = true;
    remove_worker(h, &w);
    return true;
}

// Marks w's thread as running; false when w was given up on before it ran
// (worker_for).
bool begin(Hub &h, Worker &w) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (w.closed) {
        return false;
    }
    w.started = true;
    w.wake.notify_all();
    return true;
}

// The engine thread's target: runs the jobs of its worker until none came for
// kIdle. Each round hands the last outcomes over (a job's, or each of a
// pass's) and waits for the next job in one stretch without the interpreter
// lock, then lets go of what the last call left with it, then closes if idle
// or runs the next job, alone or with the stream calls that join its pass.
// Without the interpreter lock: hands the outcomes of the last pass (`job`'s,
// then those of the jobs that joined it) to their callers. What a caller
// that left did not take comes back, into `left` and the joined entries'
// outcomes; true when anything came back.
bool finish_pass(Job &job, Outcome &&outcome, std::vector<Ran> &joined, Outcome &left) {
    left = job.finish(std::move(outcome));
    bool any_left = static_cast<bool>(left);
    for (Ran &r : joined) {
        r.outcome = r.job->finish(std::move(r.outcome));
        any_left = any_left || static_cast<bool>(r.outcome);
    }
    return any_left;
}

// With the interpreter lock: lets go of what finish_pass brought back (or,
// in a forked child, of what the last pass left untaken).
void drop_left(Outcome &&left, std::vector<Ran> &joined) {
    if (left) {
        drop_outcome(std::move(left));
    }
    for (Ran &r : joined) {
        if (r.outcome) {
            drop_outcome(std::move(r.outcome));
        }
    }
}

// The first half of a round, with the interpreter lock: the last pass's
// outcomes handed over (`last` null: none ran yet) and, unless one came back
// from a caller that left, the next job waited for, both without the lock;
// then what came back let go of. The next job, or none (`idle` when none
// came either).
std::shared_ptr<Job> hand_over_and_wait(Hub &h, Worker &w, Job *last, Outcome &&outcome,
                                        std::vector<Ran> &joined, bool &idle) {
    Outcome left;  // an abandoned call's
    bool any_left = false;
    std::shared_ptr<Job> next;
    Py_BEGIN_ALLOW_THREADS
    any_left = last != nullptr && finish_pass(*last, std::move(outcome), joined, left);
    if (!any_left) {
        next = next_job(h, w, last != nullptr);
    }
    Py_END_ALLOW_THREADS
    idle = !any_left && !next;
    drop_left(std::move(left), joined);
    return next;
}

PyObject *worker_main(PyObject *capsule, PyObject *) {
    auto *ref = static_cast<WorkerRef *>(PyCapsule_GetPointer(capsule, kWorkerCapsule));
    if (ref == nullptr) {
        return nullptr;
    }
    Hub &h = *ref->hub;
    const std::shared_ptr<Worker> w = ref->worker;
    if (!begin(h, *w)) {
        Py_RETURN_NONE;
    }
    std::shared_ptr<Job> job;  // the one that ran last, its outcome not handed over yet
    Outcome outcome;
    std::vector<Ran> joined;  // the other jobs of its pass, and theirs
    for (;;) {
        if (job && h.generation != fork_generation()) {
            // Forked inside the call: its caller and the hub's other threads
            // stayed in the parent.
            drop_left(std::move(outcome), joined);
            Py_RETURN_NONE;
        }
        bool idle = false;
        std::shared_ptr<Job> next =
            hand_over_and_wait(h, *w, job.get(), std::move(outcome), joined, idle);
        // With the interpreter lock; the calls' references are gone.
        joined.clear();
        job.reset();
        if (idle && close_if_idle(h, *w)) {
            Py_RETURN_NONE;
        }
        if (next) {
            job = std::move(next);
            outcome = serve(h, *w, *job, joined);
        }
    }
}

PyMethodDef worker_def = {"engine_thread", worker_main, METH_NOARGS, nullptr};

// The stack of every engine thread, whatever threading.stack_size() the host
// set for its own threads: the engine's calls, and re-entries from them, run
// there.
constexpr long kEngineStack = 8L * 1024 * 1024;

// Sets threading.stack_size (`size_of`) to kEngineStack for the thread about
// to start; the size the host had set, or null with an exception set. A
// platform that cannot set it leaves it as it was.
Ref own_stack_size(PyObject *size_of) {
    Ref ours = Ref::steal(PyLong_FromLong(kEngineStack));
    Ref host = ours ? call(size_of, ours.get()) : Ref();
    if (!host && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        host = call(size_of);
    }
    return host;
}

// Puts the host's stack size back once the thread started. One that the host
// set meanwhile (on another thread, while Thread.start() waited) stays.
bool put_back_stack_size(PyObject *size_of, PyObject *host) {
    Ref now = call(size_of, host);
    if (!now) {
        return false;
    }
    const long was = PyLong_AsLong(now.get());
    if (was == -1 && PyErr_Occurred()) {
        return false;
    }
    return was == kEngineStack || static_cast<bool>(call(size_of, now.get()));
}

// Starts w's thread: threading.Thread(target=..., name=..., daemon=True), on
// a stack of kEngineStack bytes.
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
    if (!thread) {
        return false;
    }
    w->thread = thread.get();
    const Ref size_of = Ref::steal(PyObject_GetAttrString(threading.get(), "stack_size"));
    const Ref host_size = size_of ? own_stack_size(size_of.get()) : Ref();
    if (!host_size) {
        return false;
    }
    const bool started = static_cast<bool>(call_method(thread.get(), N.start));
    PyObject *error = PyErr_GetRaisedException();
    const bool put_back = put_back_stack_size(size_of.get(), host_size.get());
    if (error != nullptr) {
        PyErr_Clear();
        PyErr_SetRaisedException(error);
    }
    return started && put_back;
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
        job->fail(std::move(own));
    }
    PyErr_SetRaisedException(error);
}

// model's worker, made with its thread when it has none (`made` then); null
// with an exception set.
//
// Making the thread runs Python code on this thread (threading's own, and
// whatever a collection or a signal handler runs meanwhile): it counts as
// inside an engine call, so that a call made there runs at once instead of
// waiting for the thread this frame has not started.
std::shared_ptr<Worker> worker_for(Hub &h, PyObject *model, bool &made) {
    made = false;
    for (const std::shared_ptr<Worker> &w : h.workers) {
        if (w->model == model) {
            return w;
        }
    }
    const Inside making;
    auto w = std::make_shared<Worker>(model);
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
    made = true;
    return w;
}

// Whether this thread is w's own, still in threading's start of it (a
// collection or a profiling hook there, before it serves): its outermost
// frame is w's Thread object's.
bool on_thread_of(const Worker &w) {
    Ref frame =
        Ref::steal(reinterpret_cast<PyObject *>(PyThreadState_GetFrame(PyThreadState_Get())));
    while (frame) {
        Ref back = Ref::steal(reinterpret_cast<PyObject *>(
            PyFrame_GetBack(reinterpret_cast<PyFrameObject *>(frame.get()))));
        if (!back) {
            break;
        }
        frame = std::move(back);
    }
    if (!frame || w.thread == nullptr) {
        return false;
    }
    Ref self = Ref::steal(PyFrame_GetVar(reinterpret_cast<PyFrameObject *>(frame.get()), N.self));
    if (!self) {
        PyErr_Clear();  // no `self` there: not a thread's start
        return false;
    }
    return self.get() == w.thread;
}

// How queue_job placed a job.
enum class Queued : std::uint8_t { Failed, OnWorker, RunHere };

// Queues job on the worker of its model and waits for its first slice, all
// without the interpreter lock. A worker that closed meanwhile is passed
// over for a new one. A call made on the worker's own thread before it
// serves runs here (RunHere, nothing queued): the thread could only serve
// once that call returned. Failed with an exception set.
Queued queue_job(Hub &h, const std::shared_ptr<Job> &job, bool &done,
                 std::shared_ptr<Worker> &worker) {
    for (;;) {
        bool made = false;
        std::shared_ptr<Worker> w = worker_for(h, job->model.get(), made);
        if (!w) {
            return Queued::Failed;
        }
        if (!made) {
            bool started;
            {
                std::lock_guard<std::mutex> lock(h.mutex);
                started = w->started;
            }
            if (!started && on_thread_of(*w)) {
                return Queued::RunHere;
            }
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
                done = job->wait_slice(lock);
            }
        }
        Py_END_ALLOW_THREADS
        if (no_memory) {
            PyErr_NoMemory();
            return Queued::Failed;
        }
        if (queued) {
            worker = std::move(w);
            return Queued::OnWorker;
        }
    }
}

Ref hand_over(PyObject *model, PyObject *generate, const VectorcallArgs &args, CallKind kind) {
    Hub &h = hub();
    auto job = std::make_shared<Job>(h.mutex, model, generate, args, kind);
    bool done = false;
    std::shared_ptr<Worker> w;
    const Queued queued = job->context ? queue_job(h, job, done, w) : Queued::Failed;
    if (queued != Queued::OnWorker) {
        job->drop_call();  // never queued
        return queued == Queued::RunHere ? call_here(model, generate, args) : Ref();
    }
    if (!done && !job->wait(*w)) {
        return {};
    }
    return job->outcome();
}

}  // namespace

Ref engine_call_with(PyObject *model, PyObject *generate, const VectorcallArgs &args,
                     CallKind kind) {
    // Once the interpreter finalizes, a thread that sleeps without the
    // interpreter lock is ended where it asks for it back: an engine thread
    // could take a call and never finish it. Calls made then (from a
    // finalizer, say) run here.
    if (t_inside == 0 && g_hub_state.engine_threads.load(std::memory_order_relaxed) &&
        !interpreter_finalizing()) {
        return hand_over(model, generate, args, kind);
    }
    return call_here(model, generate, args);
}

InsideEngineCall::InsideEngineCall() noexcept { ++t_inside; }

InsideEngineCall::~InsideEngineCall() { --t_inside; }

bool inside_engine_call() noexcept { return t_inside > 0; }

bool engine_threads_enabled() { return g_hub_state.engine_threads.load(std::memory_order_relaxed); }

void set_engine_threads_enabled(bool enabled) {
    g_hub_state.engine_threads.store(enabled, std::memory_order_relaxed);
}

}  // namespace drevant
