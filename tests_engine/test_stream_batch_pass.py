"""The batched pass over several streams (src/engine/stream_batch.py) on the real
engine: every call's result and its stream's cache equal the same calls run
one by one through the engine's own generate; a pass that fails changes no
cache; plan() refuses what the pass was not written for; check() agrees on
sound models and names a difference on a broken pass."""
import collections
import copy
import importlib.util

import numpy as np
import pytest
import torch

import funasr
from helpers import ROOT, STREAM_KW, direct_offline, direct_stream, speech


def load_pass():
    spec = importlib.util.spec_from_file_location("stream_batch_under_test",
                                                  ROOT / "src" / "engine" / "stream_batch.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


sb = load_pass()

TOLERANCE = 1e-4

# Rounds of calls, one pass per round: (stream, samples, is_final).
SCHEDULES = {
    # Streams at different positions; stream 2 joins late; stream 1 leaves
    # without a final call; a short final call and one under 960 samples.
    "joining and leaving": [
        [(0, 9600, False), (1, 9600, False)],
        [(0, 9600, False), (1, 9600, False), (2, 9600, False)],
        [(0, 9600, False), (1, 9600, False), (2, 9600, False), (3, 9600, False)],
        [(0, 9600, True), (2, 9600, False), (3, 9600, False)],
        [(2, 5000, True), (3, 500, True)],
    ],
    # Pieces that are not whole strides: leftovers carried, a call of two
    # strides, final calls that flush a leftover.
    "uneven pieces": [
        [(0, 7000, False), (1, 7000, False), (2, 9600, False)],
        [(0, 7000, False), (1, 7000, False), (2, 7000, False)],
        [(0, 7000, False), (1, 7000, True), (2, 20000, False)],
        [(0, 9600, True), (2, 9600, True)],
    ],
    # Final calls of a whole stride, shorter, and under 960 samples in one
    # pass, a stream whose only call is final, and streams starting again.
    "final calls": [
        [(0, 9600, False), (1, 9600, False), (2, 9600, False), (3, 3000, True)],
        [(0, 9600, True), (1, 4000, True), (2, 300, True)],
        [(0, 9600, False), (1, 9600, False), (2, 9600, False)],
    ],
}

# The schedules in which the sparse model's passes hold rows that fire
# beside rows that do not (with this audio and seed).
MIXED = {"joining and leaving", "uneven pieces"}


def audio_for(schedule):
    """Each stream's calls' input, cut from one seeded voiced signal."""
    per_stream = collections.defaultdict(list)
    for calls in schedule:
        for stream, samples, _ in calls:
            per_stream[stream].append(samples)
    pieces = {}
    for stream, sizes in per_stream.items():
        x = speech(sum(sizes) / 16000 + 0.1, 40 + stream)
        cuts = np.cumsum([0] + sizes)
        pieces[stream] = [x[cuts[i]:cuts[i + 1]].copy() for i in range(len(sizes))]
    return pieces


def recording_ids(monkeypatch, model):
    """Records the token ids each decoding step hands the tokenizer."""
    seen = []
    cls = type(model.kwargs["tokenizer"])
    original = cls.ids2tokens

    def ids2tokens(self, ids, *args, **kwargs):
        seen.append(tuple(ids))
        return original(self, ids, *args, **kwargs)

    monkeypatch.setattr(cls, "ids2tokens", ids2tokens)
    return seen


def state_differences(want, have, where="cache"):
    """Where two stream states differ: structure and plain values exactly,
    tensors in shape and within TOLERANCE."""
    if isinstance(want, torch.Tensor):
        if not isinstance(have, torch.Tensor) or want.shape != have.shape:
            return ["%s: shape %s, alone %s" % (where, getattr(have, "shape", type(have)),
                                                tuple(want.shape))]
        if want.numel() and not torch.allclose(want, have, rtol=TOLERANCE, atol=TOLERANCE):
            return ["%s: off by %.3g" % (where, float((want - have).abs().max()))]
        return []
    if isinstance(want, dict):
        if not isinstance(have, dict) or set(want) != set(have):
            return ["%s: entries differ" % where]
        return [d for k in want for d in state_differences(want[k], have[k], "%s.%s" % (where, k))]
    if isinstance(want, list):
        if not isinstance(have, list) or len(want) != len(have):
            return ["%s: lengths differ" % where]
        return [d for i, (w, h) in enumerate(zip(want, have))
                for d in state_differences(w, h, "%s[%d]" % (where, i))]
    return [] if want == have else ["%s: %r, alone %r" % (where, have, want)]


@pytest.fixture(scope="module")
def engines(model_dirs):
    """{kind: (engine model, its batcher)} for both streaming kinds."""
    out = {}
    for kind in ("stream", "stream_sparse"):
        model = direct_stream(model_dirs[kind])
        batcher = sb.plan(model)
        assert isinstance(batcher, sb.Batcher), batcher
        out[kind] = (model, batcher)
    return out


@pytest.mark.parametrize("kind", ["stream", "stream_sparse"])
@pytest.mark.parametrize("schedule", list(SCHEDULES))
def test_a_pass_equals_the_calls_one_by_one(engines, monkeypatch, kind, schedule):
    model, batcher = engines[kind]
    rounds = SCHEDULES[schedule]
    pieces = audio_for(rounds)
    taken = collections.Counter()
    alone = collections.defaultdict(dict)
    batched = collections.defaultdict(dict)
    ids = recording_ids(monkeypatch, model)
    mixed = False
    for number, calls in enumerate(rounds):
        inputs = []
        for stream, _, final in calls:
            inputs.append((stream, pieces[stream][taken[stream]], final))
            taken[stream] += 1
        del ids[:]
        want = [model.generate(input=x, cache=alone[s], is_final=f, **STREAM_KW)
                for s, x, f in inputs]
        want_ids = collections.Counter(ids)
        del ids[:]
        got = batcher.run([dict(STREAM_KW, input=x, cache=batched[s], is_final=f)
                           for s, x, f in inputs])
        assert collections.Counter(ids) == want_ids, "round %d's token ids" % number
        mixed = mixed or 0 < len(ids) < len(inputs)
        for (s, _, _), w, g in zip(inputs, want, got):
            where = "round %d, stream %d" % (number, s)
            assert [set(r) for r in g] == [{"key", "text"}], where
            assert g[0]["key"].startswith("rand_key_") and len(g[0]["key"]) == 22, where
            assert g[0]["text"] == w[0]["text"], where
            diff = state_differences(alone[s], batched[s])
            assert not diff, "%s: %s" % (where, "; ".join(diff[:5]))
    if kind == "stream_sparse" and schedule in MIXED:
        assert mixed, "no pass held rows that fired beside rows that did not"


def test_a_stream_moves_between_passes_and_single_calls(engines):
    model, batcher = engines["stream_sparse"]
    x, other = speech(4.0, 11), speech(4.0, 12)
    reference, mixed, partner = {}, {}, {}
    for n in range(6):
        piece = x[n * 7000:(n + 1) * 7000]
        final = n == 5
        want = model.generate(input=piece, cache=reference, is_final=final, **STREAM_KW)
        if n % 2:
            got = model.generate(input=piece, cache=mixed, is_final=final, **STREAM_KW)
        else:
            got = batcher.run([
                dict(STREAM_KW, input=piece, cache=mixed, is_final=final),
                dict(STREAM_KW, input=other[n * 9600:(n + 1) * 9600], cache=partner,
                     is_final=False)])[0]
        assert got[0]["text"] == want[0]["text"], "call %d" % n
        assert not state_differences(reference, mixed), "call %d" % n


def snapshot(cache):
    """(the objects the cache holds, a deep copy of their values)."""
    def refs(obj):
        if isinstance(obj, dict):
            return {k: (id(v), refs(v)) for k, v in obj.items()}
        if isinstance(obj, list):
            return [(id(v), refs(v)) for v in obj]
        return None

    return refs(cache), copy.deepcopy(cache)


def in_pass_failure(monkeypatch, where):
    """Makes the engine fail inside the pass: at the second row's
    predictor step, or after every row is computed (the texts)."""
    from funasr.models.paraformer import cif_predictor
    from funasr.utils import postprocess_utils

    if where == "predictor":
        original = cif_predictor.CifPredictorV2.forward_chunk
        count = [0]

        def forward_chunk(self, *args, **kwargs):
            count[0] += 1
            if count[0] == 2:
                raise RuntimeError("injected")
            return original(self, *args, **kwargs)

        monkeypatch.setattr(cif_predictor.CifPredictorV2, "forward_chunk", forward_chunk)
    else:
        def sentence_postprocess(*args, **kwargs):
            raise RuntimeError("injected")

        monkeypatch.setattr(postprocess_utils, "sentence_postprocess", sentence_postprocess)


@pytest.mark.parametrize("where", ["predictor", "texts"])
def test_a_failing_pass_leaves_every_cache_untouched(engines, monkeypatch, where):
    model, batcher = engines["stream"]
    x = speech(2.0, 7)
    caches = [{}, {}, {}, {}]
    # Streams at different positions; stream 3 still fresh.
    batcher.run([dict(STREAM_KW, input=x[:9600], cache=c, is_final=False) for c in caches[:3]])
    batcher.run([dict(STREAM_KW, input=x[9600:16600], cache=c, is_final=False)
                 for c in caches[:2]])
    before = [snapshot(c) for c in caches]
    # A tail (final, under 960 samples once the leftover is used), a whole
    # stride, a short final call, a first call.
    calls = [dict(STREAM_KW, input=x[16600:19800], cache=caches[0], is_final=True),
             dict(STREAM_KW, input=x[16600:26200], cache=caches[1], is_final=False),
             dict(STREAM_KW, input=x[9600:13600], cache=caches[2], is_final=True),
             dict(STREAM_KW, input=x[:9600], cache=caches[3], is_final=False)]
    in_pass_failure(monkeypatch, where)
    with pytest.raises(RuntimeError, match="injected"):
        batcher.run(calls)
    for n, (cache, (refs, values)) in enumerate(zip(caches, before)):
        assert snapshot(cache)[0] == refs, "stream %d's cache objects changed" % n
        assert not state_differences(values, cache), "stream %d's cache values changed" % n
        for a, b in zip(torch_leaves(values), torch_leaves(cache)):
            assert torch.equal(a, b), "stream %d: a tensor was written in place" % n


def torch_leaves(obj):
    if isinstance(obj, torch.Tensor):
        yield obj
    elif isinstance(obj, dict):
        for k in sorted(obj):
            yield from torch_leaves(obj[k])
    elif isinstance(obj, list):
        for v in obj:
            yield from torch_leaves(v)


@pytest.mark.parametrize("change, error", [
    (dict(output_dir="/tmp/x"), ValueError),
    (dict(input=np.zeros(9600, dtype=np.float32)), TypeError),
    (dict(input=np.zeros((2, 4800))), TypeError),
    (dict(is_final=1), TypeError),
    (dict(cache="shared"), ValueError),
])
def test_a_call_the_pass_cannot_take_raises(engines, change, error):
    model, batcher = engines["stream"]
    first = {}
    calls = [dict(STREAM_KW, input=np.zeros(9600), cache=first, is_final=False),
             dict(STREAM_KW, input=np.zeros(9600), cache={}, is_final=False)]
    if change.get("cache") == "shared":
        calls[1]["cache"] = first
    else:
        calls[1].update(change)
    with pytest.raises(error):
        batcher.run(calls)
    assert first == {}


def test_run_sets_the_thread_count_as_generate_does(engines):
    model, batcher = engines["stream"]
    torch.set_num_threads(3)
    batcher.run([dict(STREAM_KW, input=np.zeros(9600), cache={}, is_final=False)
                 for _ in range(2)])
    assert torch.get_num_threads() == model.kwargs["ncpu"] == 1


class ReadsRaise:
    """An object that claims to be an engine model and raises when read."""
    __module__ = "funasr.auto.auto_model"

    @property
    def model(self):
        raise RuntimeError("no")


class NoNetwork:
    """Shaped like the engine stand-in: configuration and generate only."""
    __module__ = "funasr"

    def __init__(self):
        self.kwargs = {}

    def generate(self, **kwargs):
        return [{"key": "k", "text": ""}]


def offline_model(model_dirs, monkeypatch):
    return direct_offline(model_dirs["offline"])


def stand_in_like(model_dirs, monkeypatch):
    return NoNetwork()


def raising(model_dirs, monkeypatch):
    return ReadsRaise()


def other_version(model_dirs, monkeypatch):
    monkeypatch.setattr(funasr, "__version__", "1.3.0")
    return direct_stream(model_dirs["stream"])


def beam_search(model_dirs, monkeypatch):
    model = direct_stream(model_dirs["stream"])
    model.model.beam_search = object()
    return model


def a_subclass(model_dirs, monkeypatch):
    model = direct_stream(model_dirs["stream"])
    model.model.__class__ = type("ParaformerStreaming", (type(model.model),), {})
    return model


@pytest.mark.parametrize("make, reason", [
    (offline_model, "its model is a BiCifParaformer, not a ParaformerStreaming"),
    (stand_in_like, "it holds no network"),
    (raising, "its model could not be read (RuntimeError: no)"),
    (lambda d, m: object(), "it is not an engine model (a object)"),
    (other_version, "engine version 1.3.0 is not among the checked ones (1.4.16)"),
    (beam_search, "decoding is not greedy"),
    (a_subclass, "its model is a ParaformerStreaming of %s, not the engine's own" % __name__),
])
def test_plan_gives_the_reason_a_model_does_not_batch(model_dirs, monkeypatch, make, reason):
    assert sb.plan(make(model_dirs, monkeypatch)) == reason


@pytest.mark.parametrize("kind", ["stream", "stream_sparse"])
def test_check_agrees_on_the_tiny_models(engines, kind):
    model, batcher = engines[kind]
    torch.set_num_threads(3)
    assert batcher.check() is None
    assert torch.get_num_threads() == model.kwargs["ncpu"]
    assert "cache" not in model.kwargs


def no_key_mask(monkeypatch):
    """Rows attend to one another's padding and missing look-back."""
    keys = sb._keys
    monkeypatch.setattr(sb, "_keys", lambda *a: keys(*a)[:2] + (None,))


def leftovers_dropped(monkeypatch):
    finish = sb.Batcher._finish

    def _finish(self, row):
        row.keep = 0
        return finish(self, row)

    monkeypatch.setattr(sb.Batcher, "_finish", _finish)


def positions_restarted(monkeypatch):
    """Every chunk encoded as if its stream had just begun."""
    features = sb.Batcher._features

    def _features(self, row, index, final):
        row.state["encoder"]["start_idx"] = 0
        return features(self, row, index, final)

    monkeypatch.setattr(sb.Batcher, "_features", _features)


@pytest.mark.parametrize("kind, breaking, found", [
    ("stream", no_key_mask, "in round 2"),
    ("stream", leftovers_dropped, "cache.prev_samples"),
    ("stream_sparse", positions_restarted, "stream 0 in round 2"),
])
def test_check_names_the_first_difference_of_a_broken_pass(engines, monkeypatch, kind,
                                                           breaking, found):
    model, batcher = engines[kind]
    breaking(monkeypatch)
    said = batcher.check()
    assert isinstance(said, str) and found in said, said
