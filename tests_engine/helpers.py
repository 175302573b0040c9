"""Helpers of the real-engine tier. Importing this checks that the engine is
the real funasr, not the stand-in.

Every result is compared with a direct call of the engine's own `generate`,
with the arguments the module must pass, on an identical model (a second
engine model built from the same directory)."""
import copy
import os
import pathlib
import sys

os.environ.setdefault("TQDM_DISABLE", "1")  # the engine's progress bars

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
# Appended, not put first: a test module here may share a name with one there.
sys.path.append(str(ROOT / "tests"))

import funasr  # noqa: E402

if "standins" in pathlib.Path(funasr.__file__).parts or not hasattr(funasr, "__version__"):
    raise RuntimeError("the real-engine tier found the engine stand-in at %s; run it through "
                       "bash scripts/test, which puts only the host tree on the path"
                       % funasr.__file__)

import make_tiny_models  # noqa: E402
import models.drevant as drevant  # noqa: E402
from host_doubles import CLASSES, LogRecorder, clear_class_caches  # noqa: E402,F401
from utils.audio import normalize_audio  # noqa: E402

assert drevant.AutoModel is funasr.AutoModel, "the module did not import the real engine"

# What the streaming recognizer passes to the engine besides input, cache and
# is_final (its defaults).
STREAM_KW = dict(chunk_size=[0, 10, 5], encoder_chunk_look_back=4, decoder_chunk_look_back=1,
                 hotword="", language="zh", sentence_timestamp=True)


def direct_stream(path):
    """An engine model built exactly as the streaming recognizer builds one."""
    return funasr.AutoModel(model=path, model_revision="v2.0.4", device="cpu",
                            disable_update=True, log_level="info")


def direct_offline(path, **subs):
    """An engine model built as the offline recognizer builds one; subs are
    vad_model, punc_model, spk_model (directories)."""
    return funasr.AutoModel(model=path, model_revision="v2.0.4", device="cpu",
                            disable_update=True, timestamp=True, **subs)


def direct_punc(path):
    return funasr.AutoModel(model=path, model_revision="v2.0.4", device="cpu",
                            disable_update=True)


def expected_stream_input(chunk):
    """The chunk as the engine must receive it from the streaming recognizer."""
    if chunk.dtype == np.int16:
        out = chunk.astype(np.float64) * 2.0 ** -15
    elif chunk.dtype == np.float64:
        out = np.clip(chunk, -1.0, 1.0)
    else:
        out = chunk.astype(np.float64)
    return out.reshape(-1)


def speech(seconds, seed, amp=0.3):
    """Voiced, noisy, seeded audio in float64 (not scaled to a dtype)."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(16000 * seconds)) / 16000.0
    f0 = 150 + 100 * rng.random()
    tone = np.sin(2 * np.pi * f0 * t) * (1 + 0.5 * np.sin(2 * np.pi * 3 * t))
    return amp * tone + 0.05 * amp * rng.standard_normal(t.size) * 6


def conversation(seed=0):
    """Three voiced turns with a second of silence between them, float32."""
    parts = [speech(1.5, seed), np.zeros(16000), speech(1.5, seed + 1, 0.5), np.zeros(16000),
             speech(1.0, seed + 2, 0.4)]
    return np.concatenate(parts).astype(np.float32)


def without_keys(result):
    """The engine's result with its random per-call "key" values replaced."""
    out = []
    for item in result:
        item = dict(item)
        assert isinstance(item.pop("key", ""), str)
        out.append(item)
    return out


def differences(ours, theirs, where="at"):
    """Lists where two engine values differ (tensors, arrays, containers)."""
    import torch

    if isinstance(ours, torch.Tensor) or isinstance(theirs, torch.Tensor):
        if not (isinstance(ours, torch.Tensor) and isinstance(theirs, torch.Tensor)
                and ours.shape == theirs.shape and torch.equal(ours, theirs)):
            return ["%s: tensors differ" % where]
        return []
    if isinstance(ours, np.ndarray) or isinstance(theirs, np.ndarray):
        if not np.array_equal(ours, theirs):
            return ["%s: arrays differ" % where]
        return []
    if isinstance(ours, dict) and isinstance(theirs, dict):
        if ours.keys() != theirs.keys():
            return ["%s: keys %s != %s" % (where, sorted(ours), sorted(theirs))]
        return [d for k in ours for d in differences(ours[k], theirs[k], "%s[%r]" % (where, k))]
    if isinstance(ours, (list, tuple)) and isinstance(theirs, (list, tuple)):
        if len(ours) != len(theirs) or type(ours) is not type(theirs):
            return ["%s: %r != %r" % (where, ours, theirs)]
        return [d for i, (a, b) in enumerate(zip(ours, theirs))
                for d in differences(a, b, "%s[%d]" % (where, i))]
    if hasattr(ours, "__dict__") and type(ours) is type(theirs) and not callable(ours):
        return differences(vars(ours), vars(theirs), where)
    if ours != theirs:
        return ["%s: %r != %r" % (where, ours, theirs)]
    return []


def assert_same(ours, theirs, what):
    diff = differences(ours, theirs)
    assert not diff, "%s differs from the direct engine call:\n  %s" % (what, "\n  ".join(diff[:8]))


def unshared_copy(item):
    """A deep copy of an offline item in which no sentence shares a pair
    object with the word-level list (so a repair of it reads the engine's
    word timestamps as they came back)."""
    item = copy.deepcopy(item)
    for sent in item.get("sentence_info") or []:
        if isinstance(sent.get("timestamp"), list):
            sent["timestamp"] = [list(p) if isinstance(p, list) else p for p in sent["timestamp"]]
    return item
