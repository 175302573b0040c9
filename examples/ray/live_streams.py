"""Live streams of ParaformerStreamASR on a Ray cluster.

A stream's state is its recognizer's `cache`, which lives in one process, so
every chunk of a stream must reach the process that holds it. Here that is a
plain Ray actor, `StreamWorker`, one per process: it imports the module,
switches on engine threads, shares one engine model among its streams and
keeps one `ParaformerStreamASR` per open stream. `Router` is the placement
table in the host's process (stream id -> worker): it opens new streams on
the least-loaded live worker, sends each chunk to the stream's worker, and
moves a worker's streams to the others between two chunks (`drain`).

    import ray, live_streams
    ray.init(address="auto")
    router = live_streams.Router.start(live_streams.WorkerSettings("/models/stream"), 2)
    sid = router.open()
    for seq, (chunk, last) in enumerate(chunks):
        for item in router.feed(sid, seq, chunk, is_final=last):
            print(item["text"])

What the host can rely on:

- No chunk runs twice: the actors have no task retries, and a worker that
  Ray restarts comes back empty (a new incarnation). Every chunk carries its
  sequence number (0, 1, 2, ... per stream); a chunk out of order is refused
  with `OutOfOrder` and changes nothing.
- A stream whose state is gone (its worker died, restarted, stopped
  answering, or the engine failed on one of its chunks) raises `StreamLost`
  on its next chunk: the client opens a new stream. Nothing else needs to
  move, and no other stream is touched.
- A chunk the worker cannot take (not a NumPy array of samples, empty, too
  long, not finite) is refused with `BadChunk`; the stream stays as it was and
  the same sequence number may be sent again.
- One chunk of a stream in flight at a time: the router sends a stream's
  next chunk only after the previous answer came back (a second call for
  the same stream waits for the first). The workers run calls on several
  threads, so a caller that went round the router and sent two chunks of a
  stream at once could see the second overtake the first and be refused as
  out of order.

Every node needs this file and the host tree (`models.drevant`) on the
workers' import path (the PYTHONPATH of `ray start` or of the driver that
starts a local cluster), and the model directory at the same path."""
import dataclasses
import operator
import os
import threading
import time
import uuid
from typing import Any, Dict, Optional

import numpy as np
import ray
from ray.exceptions import ActorDiedError, GetTimeoutError, RayActorError, RayTaskError

RATE = 16_000
MAX_CHUNK_SECONDS = 30  # longest chunk a worker takes: 480,000 samples


# -- errors the host sees ---------------------------------------------------


class StreamError(Exception):
    """A refusal about one stream (or one call); no other stream is touched."""


class UnknownStream(StreamError):
    """No open stream has this id (never opened, closed, or ended by a final
    chunk)."""

    def __init__(self, stream_id):
        super().__init__(stream_id)
        self.stream_id = stream_id

    def __str__(self):
        return "unknown stream %r: it was never opened here, or it was closed" % (self.stream_id,)


class OutOfOrder(StreamError):
    """A chunk whose sequence number is not the stream's next one."""

    def __init__(self, stream_id, expected, got):
        super().__init__(stream_id, expected, got)
        self.stream_id, self.expected, self.got = stream_id, expected, got

    def __str__(self):
        return ("stream %r: chunk %d refused, the next chunk is %d (send each chunk once, in "
                "order, after the previous answer)" % (self.stream_id, self.got, self.expected))


class StreamLost(StreamError):
    """The stream's state is gone; open a new stream and start again."""

    def __init__(self, stream_id, reason):
        super().__init__(stream_id, reason)
        self.stream_id, self.reason = stream_id, reason

    def __str__(self):
        return "stream %r is lost (%s): open a new stream" % (self.stream_id, self.reason)


class BadChunk(StreamError, ValueError):
    """A call whose arguments the worker cannot take; the stream is unchanged."""


class NoWorker(StreamError):
    """No live worker can take a new stream (all down, draining or full)."""


class WorkerStartError(RuntimeError):
    """A worker could not start (its model directory missing on its node, or
    the engine failing to load the model)."""


# -- the worker -------------------------------------------------------------


def check_chunk(audio, max_samples=MAX_CHUNK_SECONDS * RATE):
    """Refuses what the recognizer should never see: anything but a non-empty
    one- or two-dimensional NumPy array of integer or floating-point samples,
    no longer than max_samples, with finite values."""
    if not isinstance(audio, np.ndarray):
        raise BadChunk("audio must be a NumPy array, not %s" % type(audio).__name__)
    if audio.dtype.kind not in "iuf":
        raise BadChunk("audio must hold integer or floating-point samples, not %s" % audio.dtype)
    if audio.ndim not in (1, 2):
        raise BadChunk("audio must have one or two dimensions, not %d" % audio.ndim)
    if audio.size == 0:
        raise BadChunk("audio is empty")
    if audio.size > max_samples:
        raise BadChunk("audio has %d samples, more than the %d a chunk may have"
                       % (audio.size, max_samples))
    if audio.dtype.kind == "f" and not np.isfinite(audio).all():
        raise BadChunk("audio holds NaN or infinite samples")


def check_seq(seq):
    if isinstance(seq, bool):
        raise BadChunk("seq must be an integer, not a bool")
    try:
        seq = operator.index(seq)
    except TypeError:
        raise BadChunk("seq must be an integer, not %s" % type(seq).__name__) from None
    if seq < 0:
        raise BadChunk("seq must not be negative")
    return seq


def check_stream_id(stream_id):
    if type(stream_id) is not str:
        raise BadChunk("stream id must be a str, not %s" % type(stream_id).__name__)


def check_final(is_final):
    if not isinstance(is_final, (bool, np.bool_)):
        raise BadChunk("is_final must be True or False, not %s" % type(is_final).__name__)
    return bool(is_final)


class _Stream:
    """One open stream on a worker: its recognizer and its next chunk's
    number. The lock lets one chunk (or a move) at a time at the stream."""

    __slots__ = ("asr", "next_seq", "lock")

    def __init__(self, asr, next_seq):
        self.asr = asr
        self.next_seq = next_seq
        self.lock = threading.Lock()


class StreamWorker:
    """The actor class (Router.start wraps it with ray.remote and the
    settings). One per process: every stream's recognizer shares the
    process's one engine model."""

    def __init__(self, model_path, asr_options=None, engine_threads=True):
        missing = missing_model_files(model_path)
        if missing:
            raise WorkerStartError("model files missing on node %s: %s"
                                   % (ray.util.get_node_ip_address(), ", ".join(missing)))
        import models.drevant as drevant

        self._drevant = drevant
        if engine_threads:
            drevant.set_engine_threads(True)
        self._model_path = model_path
        self._options = dict(asr_options or {})
        self._incarnation = uuid.uuid4().hex
        self._streams: Dict[str, _Stream] = {}
        self._lock = threading.Lock()
        self._recognizer()  # loads the engine model now, not on the first stream

    def _recognizer(self):
        return self._drevant.ParaformerStreamASR(model_path=self._model_path, **self._options)

    def info(self):
        """Who this worker is now: a restart gives a new incarnation."""
        import torch

        with self._lock:
            streams = len(self._streams)
        return {"incarnation": self._incarnation, "pid": os.getpid(),
                "node_id": ray.get_runtime_context().get_node_id(), "streams": streams,
                "torch_threads": torch.get_num_threads()}

    def _check_incarnation(self, stream_id, incarnation):
        if incarnation != self._incarnation:
            raise StreamLost(stream_id, "its worker restarted since the stream was opened")

    def _get(self, stream_id, incarnation):
        check_stream_id(stream_id)
        self._check_incarnation(stream_id, incarnation)
        with self._lock:
            stream = self._streams.get(stream_id)
        if stream is None:
            raise UnknownStream(stream_id)
        return stream

    def open(self, stream_id, state=None):
        """Opens a stream, fresh or (state from `take`) where it left off on
        another worker. Returns this worker's incarnation."""
        check_stream_id(stream_id)
        stream = _Stream(self._recognizer(), 0)
        if state is not None:
            stream.asr.cache = state["cache"]
            stream.next_seq = check_seq(state["next_seq"])
        with self._lock:
            if stream_id in self._streams:
                raise BadChunk("stream %r is already open on this worker" % (stream_id,))
            self._streams[stream_id] = stream
        return self._incarnation

    def feed(self, stream_id, incarnation, seq, audio, is_final=False):
        """Recognises chunk `seq` of the stream; a final chunk closes it."""
        stream = self._get(stream_id, incarnation)
        seq = check_seq(seq)
        final = check_final(is_final)
        check_chunk(audio)
        with stream.lock:
            if self._streams.get(stream_id) is not stream:  # closed or moved meanwhile
                raise UnknownStream(stream_id)
            if seq != stream.next_seq:
                raise OutOfOrder(stream_id, stream.next_seq, seq)
            try:
                result = stream.asr.generate(audio, is_final=final)
            except Exception as exc:
                # The engine may have changed the cache halfway: the stream is gone.
                self._drop(stream_id, stream)
                raise StreamLost(stream_id, "the engine failed on chunk %d: %s" % (seq, exc)) from None
            stream.next_seq = seq + 1
            if final:
                self._drop(stream_id, stream)
            return result

    def take(self, stream_id, incarnation):
        """Removes the stream and hands back what another worker needs to go
        on with it (its engine state and its next chunk's number)."""
        stream = self._get(stream_id, incarnation)
        with stream.lock:
            if not self._drop(stream_id, stream):
                raise UnknownStream(stream_id)
            return {"cache": stream.asr.cache, "next_seq": stream.next_seq}

    def close(self, stream_id, incarnation):
        stream = self._get(stream_id, incarnation)
        with stream.lock:
            self._drop(stream_id, stream)

    def _drop(self, stream_id, stream):
        with self._lock:
            if self._streams.get(stream_id) is not stream:
                return False
            del self._streams[stream_id]
            return True


def missing_model_files(model_path):
    """The files the engine needs from a streaming model directory that are
    not there (all of them when the directory is missing)."""
    names = ("config.yaml", "model.pt")
    if not isinstance(model_path, str) or not os.path.isdir(model_path):
        return ["%s (no such directory)" % (model_path,)]
    return [os.path.join(model_path, n) for n in names
            if not os.path.isfile(os.path.join(model_path, n))]


# -- settings ---------------------------------------------------------------


def model_ncpu(model_path, default=4):
    """The engine's threads per call for a model directory: its config's
    `ncpu`, else the engine's default of 4."""
    import yaml

    try:
        with open(os.path.join(model_path, "config.yaml"), encoding="utf-8") as f:
            conf = yaml.safe_load(f) or {}
        return max(1, int(conf.get("ncpu", default)))
    except (OSError, ValueError, TypeError, AttributeError):
        return default


def model_memory(model_path):
    """A starting point for the memory to reserve per worker: about 1.25 GiB
    for torch and funasr, plus 3.5 times the model's weights (the measured
    resident size of a worker with the real-size model was about 4 GB for
    880 MB of weights). Measure your own and set WorkerSettings.memory."""
    try:
        weights = os.path.getsize(os.path.join(model_path, "model.pt"))
    except OSError:
        weights = 0
    return int(1.25 * 2**30 + 3.5 * weights)


@dataclasses.dataclass(frozen=True)
class WorkerSettings:
    """How each worker actor is made.

    model_path: the streaming model's directory, present at this path on
        every node that may run a worker.
    ncpu: CPUs Ray reserves per worker (`num_cpus`); None takes the model's
        own `ncpu` (the engine sets torch's threads to it), so the scheduler
        does not put more workers on a node than its cores carry.
    memory: bytes Ray reserves per worker; None takes model_memory(). Ray's
        memory monitor kills workers (and their live streams) once a node
        passes 95 % of its memory, so reserve what a worker really uses.
    max_concurrency: threads of each worker's actor; chunks of different
        streams overlap their Python work while the engine runs another's.
    max_restarts: how often Ray restarts a dead worker (it comes back empty).
    max_streams: streams a worker admits; None means no limit here.
    asr_options: further ParaformerStreamASR keywords (chunk_size, ...).
    """

    model_path: str
    ncpu: Optional[int] = None
    memory: Optional[int] = None
    max_concurrency: int = 16
    max_restarts: int = 3
    max_streams: Optional[int] = None
    engine_threads: bool = True
    asr_options: Dict[str, Any] = dataclasses.field(default_factory=dict)

    def actor_options(self):
        ncpu = self.ncpu if self.ncpu is not None else model_ncpu(self.model_path)
        memory = self.memory if self.memory is not None else model_memory(self.model_path)
        return {"num_cpus": ncpu, "memory": memory, "max_concurrency": self.max_concurrency,
                "max_restarts": self.max_restarts, "max_task_retries": 0,
                "scheduling_strategy": "SPREAD"}


def start_workers(settings, count, start_timeout=300.0, **options):
    """Starts `count` worker actors (options: further Ray actor options, such
    as resources that pin them to some nodes) and waits until each has loaded
    its model. Returns their handles and info(). A worker that cannot start
    raises WorkerStartError, and the others are stopped."""
    opts = dict(settings.actor_options(), **options)
    actor = ray.remote(StreamWorker).options(**opts)
    handles = [actor.remote(settings.model_path, settings.asr_options, settings.engine_threads)
               for _ in range(count)]
    try:
        return handles, ray.get([h.info.remote() for h in handles], timeout=start_timeout)
    except RayActorError as exc:
        reason = str(exc)
    except GetTimeoutError:
        reason = ("not within %g s: has a node %d free CPUs and %.1f GiB of memory to give "
                  "(num_cpus, memory)%s?" % (start_timeout, opts["num_cpus"],
                                             opts["memory"] / 2**30,
                                             " and the resources %s" % (options["resources"],)
                                             if options.get("resources") else ""))
    for h in handles:
        ray.kill(h, no_restart=True)
    raise WorkerStartError("a worker did not start: %s" % (reason,))


# -- the placement table ----------------------------------------------------


class _Worker:
    """The router's record of one worker actor."""

    def __init__(self, index, handle, info):
        self.index = index
        self.handle = handle
        self.incarnation = info["incarnation"]
        self.live = True
        self.dead = False  # Ray will not bring it back
        self.draining = False
        self.streams = set()
        self.probe = None  # an info() call in flight while the worker is down
        self.probed_at = 0.0


class _Placement:
    """Where one stream lives; its lock lets one chunk or move at a time."""

    __slots__ = ("worker", "incarnation", "lock")

    def __init__(self, worker, incarnation):
        self.worker = worker
        self.incarnation = incarnation
        self.lock = threading.Lock()


class Router:
    """The placement table: stream id -> worker. Safe to share among the
    host's threads (one per connection, say); calls for different streams
    run side by side, calls for one stream one at a time."""

    PROBE_INTERVAL = 1.0
    LOST_KEPT = 10_000

    def __init__(self, handles, infos, settings=None, timeout=30.0):
        self.timeout = timeout
        self.max_streams = settings.max_streams if settings is not None else None
        self._workers = [_Worker(i, h, info) for i, (h, info) in enumerate(zip(handles, infos))]
        self._streams: Dict[str, _Placement] = {}
        self._lost: Dict[str, str] = {}  # recently lost streams -> why
        self._lock = threading.Lock()

    @classmethod
    def start(cls, settings, count, timeout=30.0, start_timeout=300.0):
        """Starts `count` workers (start_workers) and routes to them."""
        handles, infos = start_workers(settings, count, start_timeout)
        return cls(handles, infos, settings, timeout)

    def shutdown(self):
        """Stops every worker (their open streams end with them)."""
        with self._lock:
            workers, self._streams = list(self._workers), {}
        for w in workers:
            ray.kill(w.handle, no_restart=True)

    # -- what the host calls

    def open(self):
        """Opens a stream on the least-loaded live worker; returns its id."""
        stream_id = uuid.uuid4().hex
        self._place(stream_id, None, exclude=None)
        return stream_id

    def feed(self, stream_id, seq, audio, is_final=False):
        """Chunk `seq` of the stream (0, 1, 2, ...): the recognizer's result
        list. A final chunk ends the stream."""
        placement = self._placement(stream_id)
        with placement.lock:
            self._still_here(stream_id, placement)
            worker = placement.worker
            ref = worker.handle.feed.remote(stream_id, placement.incarnation, seq, audio, is_final)
            result = self._answer(stream_id, placement, ref)
            if is_final:
                self._forget(stream_id, placement, None)
            return result

    def close(self, stream_id):
        """Ends a stream before its final chunk. Closing a stream whose
        worker is gone only forgets it."""
        placement = self._placement(stream_id)
        with placement.lock:
            self._still_here(stream_id, placement)
            ref = placement.worker.handle.close.remote(stream_id, placement.incarnation)
            try:
                self._answer(stream_id, placement, ref)
            except StreamLost:
                pass
            self._forget(stream_id, placement, None)

    def drain(self, index):
        """Moves every open stream of worker `index` to the other live
        workers, each between two of its chunks, and opens no new stream
        there until resume(index). Returns the number of streams moved; a
        stream that could not be moved is lost (its next chunk says so)."""
        with self._lock:
            worker = self._workers[index]
            worker.draining = True
            ids = list(worker.streams)
        moved = 0
        for stream_id in ids:
            with self._lock:
                placement = self._streams.get(stream_id)
            if placement is None:
                continue
            with placement.lock:
                with self._lock:
                    if self._streams.get(stream_id) is not placement or placement.worker is not worker:
                        continue
                ref = worker.handle.take.remote(stream_id, placement.incarnation)
                try:
                    state = self._answer(stream_id, placement, ref)
                except StreamError:
                    continue  # lost: already forgotten
                try:
                    self._place(stream_id, state, exclude=worker, placement=placement)
                    moved += 1
                except StreamError:
                    self._put_back(stream_id, state, placement)
        return moved

    def _put_back(self, stream_id, state, placement):
        """A drained stream that no other worker took goes back where it was."""
        ref = placement.worker.handle.open.remote(stream_id, state)
        try:
            placement.incarnation = self._answer(stream_id, placement, ref)
        except StreamError as exc:
            self._forget(stream_id, placement, "no worker took it from a drain: %s" % (exc,))

    def resume(self, index):
        """Lets worker `index` take new streams again after a drain."""
        with self._lock:
            self._workers[index].draining = False

    def where(self, stream_id):
        """The index of the worker that holds the stream."""
        return self._placement(stream_id).worker.index

    def handle(self, index):
        """Worker `index`'s actor handle."""
        return self._workers[index].handle

    def loads(self):
        """Open streams per worker, in worker order."""
        with self._lock:
            return [len(w.streams) for w in self._workers]

    def live(self):
        """Which workers take new streams now (after probing the ones that
        were down)."""
        with self._lock:
            self._poll_probes()
            return [w.live and not w.draining for w in self._workers]

    # -- inside

    def _placement(self, stream_id):
        with self._lock:
            placement = self._streams.get(stream_id)
            lost = self._lost.get(stream_id)
        if placement is not None:
            return placement
        if lost is not None:
            raise StreamLost(stream_id, lost)
        raise UnknownStream(stream_id)

    def _still_here(self, stream_id, placement):
        """After waiting for the stream's lock: it may have ended meanwhile."""
        with self._lock:
            if self._streams.get(stream_id) is placement:
                return
            lost = self._lost.get(stream_id)
        if lost is not None:
            raise StreamLost(stream_id, lost)
        raise UnknownStream(stream_id)

    def _answer(self, stream_id, placement, ref):
        """The worker's answer to one call about a stream. Refusals come back
        as themselves; a call whose worker failed loses the stream."""
        worker = placement.worker
        try:
            return ray.get(ref, timeout=self.timeout)
        except RayTaskError as exc:
            cause = exc.cause
            if isinstance(cause, (StreamLost, UnknownStream)):
                self._forget(stream_id, placement, str(cause))
            if isinstance(cause, StreamError):
                raise cause from None
            raise
        except GetTimeoutError:
            # The call may still run; whatever it leaves of the stream goes.
            worker.handle.close.remote(stream_id, placement.incarnation)
            self._mark_down(worker)
            reason = "its worker gave no answer within %g s" % self.timeout
        except RayActorError as exc:
            self._mark_down(worker)
            reason = "its worker is unavailable: %s" % (str(exc).splitlines()[0],)
        self._forget(stream_id, placement, reason)
        raise StreamLost(stream_id, reason)

    def _forget(self, stream_id, placement, reason):
        with self._lock:
            if self._streams.get(stream_id) is placement:
                del self._streams[stream_id]
                placement.worker.streams.discard(stream_id)
            if reason is not None:
                if len(self._lost) >= self.LOST_KEPT:
                    del self._lost[next(iter(self._lost))]
                self._lost[stream_id] = reason

    def _place(self, stream_id, state, exclude, placement=None):
        """Opens the stream (fresh, or with a drained stream's state) on the
        least-loaded live worker, trying the next one when a worker fails."""
        while True:
            with self._lock:
                worker = self._pick(exclude)
                worker.streams.add(stream_id)
            try:
                incarnation = ray.get(worker.handle.open.remote(stream_id, state),
                                      timeout=self.timeout)
            except RayTaskError as exc:
                with self._lock:
                    worker.streams.discard(stream_id)
                raise exc.cause if isinstance(exc.cause, StreamError) else exc
            except (RayActorError, GetTimeoutError):
                with self._lock:
                    worker.streams.discard(stream_id)
                self._mark_down(worker)
                continue
            with self._lock:
                if placement is None:
                    self._streams[stream_id] = _Placement(worker, incarnation)
                else:
                    placement.worker.streams.discard(stream_id)
                    placement.worker, placement.incarnation = worker, incarnation
            return

    def _pick(self, exclude):
        """The live worker with the fewest open streams (the lowest index on
        a tie); self._lock held."""
        self._poll_probes()
        best = None
        for w in self._workers:
            if w is exclude or not w.live or w.draining:
                continue
            if self.max_streams is not None and len(w.streams) >= self.max_streams:
                continue
            if best is None or len(w.streams) < len(best.streams):
                best = w
        if best is None:
            raise NoWorker("no live worker can take a stream (%d workers: %s)" % (
                len(self._workers), ", ".join(self._state(w) for w in self._workers)))
        return best

    def _state(self, w):
        if w.dead:
            return "dead"
        if not w.live:
            return "down"
        if w.draining:
            return "draining"
        return "%d streams" % len(w.streams)

    def _mark_down(self, worker):
        with self._lock:
            if worker.live:
                worker.live = False
                worker.probe = None
                worker.probed_at = 0.0

    def _poll_probes(self):
        """Brings back workers that answer again (a restarted worker, with
        its new incarnation); never waits. self._lock held."""
        now = time.monotonic()
        for w in self._workers:
            if w.live or w.dead:
                continue
            if w.probe is None:
                if now - w.probed_at >= self.PROBE_INTERVAL:
                    w.probe, w.probed_at = w.handle.info.remote(), now
                continue
            ready, _ = ray.wait([w.probe], timeout=0)
            if not ready:
                continue
            probe, w.probe = w.probe, None
            try:
                info = ray.get(probe)
            except ActorDiedError:
                w.dead = True
                continue
            except RayActorError:
                continue
            w.incarnation, w.live = info["incarnation"], True
