// Calls into an engine model's generate, and the thread they run on.
//
// Every call into an engine model's generate, from all three classes, goes
// through engine_call. Where it runs is a process-wide switch:
// - off (the default): on the caller's thread, under the model's own lock
//   (engine_lock.h);
// - on: on the model's own engine thread. Each engine model object in use
//   has one, a daemon thread made by the model's first call (on a stack of
//   its own size, not the host's threading.stack_size()), which runs the
//   model's calls one at a time in arrival order, under the same lock, each
//   in a copy of its caller's contextvars context. The caller waits with the
//   interpreter lock released and receives the engine's result, or the
//   engine's exception object itself. A thread with no call for two seconds
//   ends; it holds a model only while one of its calls is queued or running.
// A signal handler's exception in a waiting caller ends the wait with it: a
// call that had not started is withdrawn, one that had runs to its end and
// its result is dropped.
//
// A call made while an engine thread is being made, on the thread that makes
// it (by a collection or a signal handler) or on the new thread before it
// serves (a profiling hook, say), runs at once on its own thread, under the
// called model's lock: the engine thread could only serve once that call
// returned. Other threads' calls queue for it as ever.
//
// Whatever the switch, a call made from inside an engine call (on an engine
// thread, or on a caller's thread inside a call it runs itself) runs at once
// on its own thread, under the called model's lock: it is never handed over,
// since an engine thread waiting for another that calls back into the first
// could only deadlock.
//
// A streaming recognizer's calls (engine_stream_call) may also share one
// engine pass with other streams' calls queued for the same model
// (stream_batching.h): the engine thread takes its oldest queued call and,
// in arrival order, further queued stream calls whose keyword values other
// than input, cache and is_final are equal, at most one per cache dict, and
// none of a cache passed over before. A pass counts as one engine call for
// all of the above; when it raises, each of its calls runs alone.
#pragma once

#include "core/ref.h"
#include "core/call.h"

#include <cstdint>

namespace drevant {

// What a call is: a streaming recognizer's chunk may join a pass.
enum class CallKind : std::uint8_t { Other, Stream };

// The call into model's generate (looked up by the caller, before) with
// `args`, laid out as for vectorcall: on this thread under model's lock, or
// on model's engine thread (which runs it on its own copy of the arguments).
// An empty result has an exception set.
Ref engine_call_with(PyObject *model, PyObject *generate, const VectorcallArgs &args,
                     CallKind kind = CallKind::Other);

// generate(args...), the arguments as call() (call.h) takes them:
// positional values, then kw and kw_if keywords.
template <class... A>
Ref engine_call(PyObject *model, PyObject *generate, const A &...args) {
    ArgStack<A...> stack(args...);
    return engine_call_with(model, generate, stack.args());
}

// The same for a streaming recognizer's chunk, keywords only.
template <class... A>
Ref engine_stream_call(PyObject *model, PyObject *generate, const A &...args) {
    ArgStack<A...> stack(args...);
    return engine_call_with(model, generate, stack.args(), CallKind::Stream);
}

// While it lives, this thread counts as inside an engine call: a call it
// makes runs at once, here.
class InsideEngineCall {
public:
    InsideEngineCall() noexcept;
    ~InsideEngineCall();
    InsideEngineCall(const InsideEngineCall &) = delete;
    InsideEngineCall &operator=(const InsideEngineCall &) = delete;
};

bool inside_engine_call() noexcept;

// The switch.
bool engine_threads_enabled();
void set_engine_threads_enabled(bool enabled);

}  // namespace drevant
