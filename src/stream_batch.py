"""Several live streams' chunks in one pass of a streaming Paraformer.

The engine's streaming inference takes one stream per call. This module runs
the chunks of several streams, each with its own cache, through one pass of
the same networks: the online frontend per stream (through the engine's own
code, so that its buffers stay right), then the encoder, the CIF predictor
and the decoder over the stacked streams, with each row's own positional
offset and look-back, and rows that fire no token kept out of the decoder.
Each stream ends where its own `generate` call would have left it.

Nothing heavy is imported at module level: torch, numpy and the engine are
imported inside the functions that need them, so the module compiles and
plan() answers where none of them is installed.
"""
from __future__ import annotations

import sys
from typing import Any

CHECKED_VERSIONS: frozenset[str] = frozenset({"1.4.16"})

# The engine classes the pass reads: (class name, the modules that define
# it). Types are compared exactly (a subclass may change any method the pass
# copies). The engine defines its Paraformer decoder twice, in identical
# files, and registers whichever it imports last.
_Kind = tuple[str, tuple[str, ...]]
_DECODERS = ("funasr.models.paraformer.decoder", "funasr.models.e_paraformer.decoder")
_STREAMING: _Kind = ("ParaformerStreaming", ("funasr.models.paraformer_streaming.model",))
_FRONTEND: _Kind = ("WavFrontendOnline", ("funasr.frontends.wav_frontend",))
_ENCODER: _Kind = ("SANMEncoderChunkOpt", ("funasr.models.scama.encoder",))
_ENCODER_LAYER: _Kind = ("EncoderLayerSANM", ("funasr.models.scama.encoder",))
_POSITIONS: _Kind = ("StreamSinusoidalPositionEncoder", ("funasr.models.transformer.embedding",))
_SELF_ATTENTION: _Kind = ("MultiHeadedAttentionSANM", ("funasr.models.sanm.attention",))
_PREDICTOR: _Kind = ("CifPredictorV2", ("funasr.models.paraformer.cif_predictor",))
_DECODER: _Kind = ("ParaformerSANMDecoder", _DECODERS)
_DECODER_LAYER: _Kind = ("DecoderLayerSANM", _DECODERS)
_DECODER_FSMN: _Kind = ("MultiHeadedAttentionSANMDecoder", ("funasr.models.sanm.attention",))
_CROSS_ATTENTION: _Kind = ("MultiHeadedAttentionCrossAtt", ("funasr.models.sanm.attention",))

# The keyword arguments a call may carry; anything else makes run() refuse it.
_CALL_KEYS = frozenset({"input", "cache", "is_final", "chunk_size", "encoder_chunk_look_back",
                        "decoder_chunk_look_back", "hotword", "language",
                        "sentence_timestamp"})


def _is(obj: object, kind: _Kind) -> bool:
    cls = type(obj)
    return cls.__qualname__ == kind[0] and cls.__module__ in kind[1]


def _named(obj: object) -> str:
    return type(obj).__name__


class _Refusal(Exception):
    """A reason the model does not batch, raised from deep inside plan()."""


def _expect(obj: object, kind: _Kind, what: str) -> None:
    if _is(obj, kind):
        return
    if _named(obj) == kind[0]:
        raise _Refusal("%s is a %s of %s, not the engine's own" % (what, kind[0],
                                                                   type(obj).__module__))
    raise _Refusal("%s is a %s, not a %s" % (what, _named(obj), kind[0]))


def _engine_version(model: object) -> str | None:
    top = type(model).__module__.partition(".")[0]
    engine = sys.modules.get(top)
    version = getattr(engine, "__version__", None)
    return version if isinstance(version, str) else None


def _checked() -> str:
    return ", ".join(sorted(CHECKED_VERSIONS))


def plan(model: object) -> Batcher | str:
    """The batcher for an engine model (the object AutoModel(...) returned),
    or the reason it cannot batch, as a phrase that completes "does not
    batch: ...". Pure and cheap: reads attributes, calls nothing in the
    engine, never raises."""
    try:
        return _plan(model)
    except _Refusal as refusal:
        return str(refusal)
    except Exception as exc:  # a model that lies about itself
        return "its model could not be read (%s: %s)" % (type(exc).__name__, exc)


def _plan(model: object) -> Batcher | str:
    if type(model).__module__.partition(".")[0] != "funasr":
        return "it is not an engine model (a %s)" % _named(model)
    version = _engine_version(model)
    if version is None:
        return "the engine reports no version (the checked ones are %s)" % _checked()
    if version not in CHECKED_VERSIONS:
        return "engine version %s is not among the checked ones (%s)" % (version, _checked())
    net = getattr(model, "model", None)
    if net is None:
        return "it holds no network"
    _expect(net, _STREAMING, "its model")
    if getattr(model, "vad_model", None) is not None:
        return "it runs a voice-activity model before recognition"
    if getattr(model, "punc_model", None) is not None:
        return "it runs a punctuation model after recognition"
    kwargs = getattr(model, "kwargs", None)
    if not isinstance(kwargs, dict):
        return "its configuration is not a dict"
    if not callable(getattr(model, "_reset_runtime_configs", None)):
        return "it has no runtime configuration reset"
    reason = _greedy_reason(net, kwargs)
    if reason is not None:
        return reason
    reason = _setup_reason(kwargs)
    if reason is not None:
        return reason
    _check_networks(net, kwargs)
    return Batcher(model)


def _greedy_reason(net: Any, kwargs: dict[str, Any]) -> str | None:
    ctc_weight = kwargs.get("decoding_ctc_weight", 0.0)
    lm_weight = kwargs.get("lm_weight", 0.0)
    if net.beam_search is not None:
        return "decoding is not greedy"
    if ctc_weight > 0.00001 and net.ctc is not None:
        return "decoding is not greedy"
    if lm_weight > 0.00001 and kwargs.get("lm_file") is not None:
        return "decoding is not greedy"
    return None


def _setup_reason(kwargs: dict[str, Any]) -> str | None:
    device = str(kwargs.get("device", "cpu"))
    if device != "cpu":
        return "it runs on %s; the pass was checked on the cpu only" % device
    if kwargs.get("output_dir"):
        return "it writes its results to an output folder"
    if kwargs.get("data_type", "sound") not in (None, "sound"):
        return "its input type is %r, not sound" % kwargs.get("data_type")
    frontend: Any = kwargs.get("frontend")
    _expect(frontend, _FRONTEND, "its frontend")
    if kwargs.get("fs", 16000) != frontend.fs:
        return "its input rate differs from its frontend's (resampled per call)"
    tokenizer = kwargs.get("tokenizer")
    if not callable(getattr(tokenizer, "ids2tokens", None)):
        return "its tokenizer has no ids2tokens"
    for name in ("encoder_conf", "frontend_conf"):
        if not isinstance(kwargs.get(name), dict):
            return "its configuration has no %s" % name
    return None


def _check_networks(net: Any, kwargs: dict[str, Any]) -> None:
    """Raises _Refusal unless every module the pass reads is the kind it
    was written for."""
    if net.normalize is not None:
        raise _Refusal("its model normalises features after the frontend")
    encoder = net.encoder
    _expect(encoder, _ENCODER, "its encoder")
    _expect(encoder.embed, _POSITIONS, "its encoder's input layer")
    for layer in list(encoder.encoders0) + list(encoder.encoders):
        _expect(layer, _ENCODER_LAYER, "an encoder layer")
        _expect(layer.self_attn, _SELF_ATTENTION, "an encoder layer's attention")
        if layer.concat_after:
            raise _Refusal("an encoder layer concatenates after attention")
    _expect(net.predictor, _PREDICTOR, "its predictor")
    decoder = net.decoder
    _expect(decoder, _DECODER, "its decoder")
    layers = list(decoder.decoders) + list(decoder.decoders3)
    if decoder.decoders2 is not None:
        layers += list(decoder.decoders2)
    for layer in layers:
        _expect(layer, _DECODER_LAYER, "a decoder layer")
        if layer.concat_after:
            raise _Refusal("a decoder layer concatenates after attention")
        if layer.self_attn is not None:
            _expect(layer.self_attn, _DECODER_FSMN, "a decoder layer's memory block")
        if layer.src_attn is not None:
            _expect(layer.src_attn, _CROSS_ATTENTION, "a decoder layer's cross-attention")
    for name in ("sos", "eos", "blank_id"):
        if not isinstance(getattr(net, name), int):
            raise _Refusal("its model's %s is not a token id" % name)


class Batcher:
    """Runs several streams' calls of one engine model as one pass."""

    def __init__(self, model: Any) -> None:
        self._model = model

    def check(self) -> str | None:
        """Self-check against single calls; None when they agree, else a
        phrase naming the first difference."""
        raise NotImplementedError

    def run(self, calls: list[dict[str, object]]) -> list[list[dict[str, Any]]]:
        """One batched pass over calls (generate's keyword arguments each);
        returns one result list per call, as generate would have."""
        raise NotImplementedError
