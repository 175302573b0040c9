// Several streams' chunks in one engine pass.
//
// With engine threads on and the setting above 1, a streaming model's engine
// thread runs queued stream calls of different streams together: one call
// of the pass module's Batcher.run (src/engine/stream_batch.py, embedded in the
// module and compiled on first use) instead of one generate per call. This
// file holds the setting, that private module, and each engine model's
// verdict: whether its calls may run together at all. engine_call.cpp does
// the scheduling (which queued calls join a pass, the fallback).
//
// The verdict on a model is made once: the pass module's plan(model) and,
// for a model it can batch, the batcher's self-check against single calls,
// under the model's engine lock and counted as inside an engine call. A
// model that does not batch is logged once, at info level, with the reason
// ("... does not batch: <reason>"); a failed self-check once, at warning
// level. Verdicts hold their models weakly.
#pragma once

#include "core/ref.h"

namespace drevant::stream_batching {

// The most stream calls one pass may take (0 to kMaxStreams; 0 and 1: none).
inline constexpr int kMaxStreams = 256;
int max_streams() noexcept;
void set_max_streams(int n) noexcept;

// At model's acquisition by a streaming recognizer, `label` naming it in the
// log: makes its verdict now when batching and engine threads are on (and
// this thread is not inside an engine call), so that no live call waits for
// the self-check. False with an exception set (the wait for the model's lock
// ended by a signal handler's exception, or the logger raised).
bool prepare(PyObject *model, PyObject *label);

// On model's engine thread, before a pass: whether its calls may run
// together, making the verdict when there is none yet. Raises nothing: a
// logger that raises is reported as unraisable.
bool batches(PyObject *model);

// Whether `generate` is model's own generate (a bound method of it, of the
// function its class holds now): a pass stands in for that method alone,
// never for one a host put in its place.
bool is_engine_generate(PyObject *model, PyObject *generate);

// One pass: Batcher.run(calls) of model's batcher, `calls` a list of at least
// two dicts of generate's keyword arguments; the list of result lists, or
// empty with the exception set (the pass then changed no stream). Run under
// model's engine lock, inside an engine call.
Ref run(PyObject *model, PyObject *calls);

}  // namespace drevant::stream_batching
