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


class _Row:
    """One call of a pass: its stream's cache, the new state being computed
    from a copy of it, and the call's sub-chunks."""

    def __init__(self, cache: dict[str, Any], state: dict[str, Any], kwargs: dict[str, Any],
                 audio: Any, is_final: bool, stride: int) -> None:
        self.cache = cache
        self.state = state
        self.kwargs = kwargs
        self.is_final = is_final
        self.audio = audio
        # The streaming inference's split: whole strides, the final call's
        # remainder as one more sub-chunk, any other remainder kept for later.
        self.steps = int(len(audio) // stride + int(is_final))
        self.keep = int(len(audio) % stride * (1 - int(is_final)))
        self.stride = stride
        self.tokens: list[str] = []
        self.key = ""
        self.reset: dict[str, Any] | None = None


class Batcher:
    """Runs several streams' calls of one engine model as one pass."""

    def __init__(self, model: Any) -> None:
        self._model = model
        self._net = model.model

    # -- the pass --------------------------------------------------------

    def run(self, calls: list[dict[str, object]]) -> list[list[dict[str, Any]]]:
        """One batched pass over calls (generate's keyword arguments each);
        returns one result list per call, as generate would have, and writes
        the streams' caches only once every row has been computed."""
        import torch

        model = self._model
        # As generate: the runtime configuration back to the model's own
        # (this sets torch's thread count from the model's ncpu).
        model._reset_runtime_configs()
        base = dict(model.kwargs)
        rows = self._rows(calls, base)
        with torch.no_grad():
            for index in range(max(row.steps for row in rows)):
                self._step(rows, index)
            results = [self._finish(row) for row in rows]
        for row in rows:
            _commit(row)
        return results

    def _rows(self, calls: list[dict[str, object]], base: dict[str, Any]) -> list[_Row]:
        import random
        import string

        import numpy as np
        import torch

        if not calls:
            raise ValueError("a pass needs at least one call")
        seen: set[int] = set()
        rows = []
        for call in calls:
            unknown = set(call) - _CALL_KEYS
            if unknown:
                raise ValueError("the pass does not take %s" % ", ".join(sorted(unknown)))
            data = call.get("input")
            if not isinstance(data, np.ndarray) or data.ndim != 1 or data.dtype != np.float64:
                raise TypeError("the pass takes a 1-D float64 array as input")
            cache = call.get("cache")
            if type(cache) is not dict:
                raise TypeError("the pass takes a dict as cache")
            if id(cache) in seen:
                raise ValueError("two calls of one pass share a cache")
            seen.add(id(cache))
            is_final = call.get("is_final", False)
            if type(is_final) is not bool:
                raise TypeError("the pass takes a bool as is_final")
            kwargs = dict(base)
            kwargs.update((k, v) for k, v in call.items() if k != "input")
            chunk_size = kwargs.get("chunk_size", [0, 10, 5])
            stride = int(chunk_size[1] * 960)
            if len(cache) == 0:
                state: dict[str, Any] = {}
                self._net.init_cache(state, **_without(kwargs, "cache"))
            else:
                state = _copy_state(cache)
            prev = state["prev_samples"]
            if not isinstance(prev, torch.Tensor) or prev.dim() != 1:
                raise TypeError("the stream's leftover samples are not a 1-D tensor")
            audio = torch.cat((prev, torch.from_numpy(data)))
            rows.append(_Row(cache, state, kwargs, audio, is_final, stride))
        # The keys generate makes for an array input, in call order.
        chars = string.ascii_letters + string.digits
        for row in rows:
            row.key = "rand_key_" + "".join(random.choice(chars) for _ in range(13))
        return rows

    def _step(self, rows: list[_Row], index: int) -> None:
        """Sub-chunk `index` of every row that has one: the frontend per row,
        then the networks once over the rows."""
        import torch

        step_rows = [row for row in rows if row.steps > index]
        finals = [row.is_final and index == row.steps - 1 for row in step_rows]
        inputs = []
        for row, final in zip(step_rows, finals):
            inputs.append(self._features(row, index, final))
        hidden, lengths = self._encode(step_rows, inputs)
        fired: list[int] = []
        embeds: list[Any] = []
        counts: list[int] = []
        for i, (row, final) in enumerate(zip(step_rows, finals)):
            acoustic, count, _, _ = self._net.predictor.forward_chunk(
                hidden[i:i + 1, :lengths[i]], row.state["encoder"], is_final=final)
            n = int(torch.max(count.round().long()))
            if n >= 1:
                fired.append(i)
                embeds.append(acoustic[0, :n])
                counts.append(n)
        if fired:
            scores = self._decode([step_rows[i] for i in fired], embeds, counts,
                                  [hidden[i, :lengths[i]] for i in fired])
            for j, i in enumerate(fired):
                self._tokens(step_rows[i], scores[j, :counts[j]])

    def _features(self, row: _Row, index: int, final: bool) -> Any:
        """The row's encoder input for this sub-chunk, as the streaming
        inference and the encoder's chunk step make it."""
        from funasr.utils.load_utils import extract_fbank  # type: ignore[import-untyped]

        encoder = row.state["encoder"]
        piece = row.audio[index * row.stride:(index + 1) * row.stride]
        if final and len(piece) < 960:
            # The tail: no frontend; the encoder scales the cached features
            # in place and then reads them back instead of the new input.
            encoder["tail_chunk"] = True
            speech = encoder["feats"]
        else:
            speech, _ = extract_fbank([piece], data_type=row.kwargs.get("data_type", "sound"),
                                      frontend=row.kwargs["frontend"],
                                      cache=row.state["frontend"], is_final=final)
        if speech.dim() != 3 or speech.shape[0] != 1:
            raise ValueError("the frontend gave features of shape %s" % (tuple(speech.shape),))
        net_encoder = self._net.encoder
        scaled = speech * net_encoder.output_size() ** 0.5
        if speech is encoder["feats"]:
            encoder["feats"] = scaled
        start = encoder["start_idx"]
        if type(start) is not int:
            raise TypeError("the stream's positional offset is not an int")
        steps = scaled.shape[1]
        encoder["start_idx"] = start + steps
        if encoder["tail_chunk"]:
            return encoder["feats"][0]
        import torch

        positions = torch.arange(start + 1, start + steps + 1)[None, :]
        x = scaled + net_encoder.embed.encode(positions, scaled.shape[2], scaled.dtype)
        overlap = torch.cat((encoder["feats"], x), dim=1)
        size = encoder["chunk_size"]
        encoder["feats"] = overlap[:, -(size[0] + size[2]):, :]
        return overlap[0]

    def _encode(self, rows: list[_Row], inputs: list[Any]) -> tuple[Any, list[int]]:
        """The encoder's layers over the stacked rows; each row's layer
        caches are read and written in its own new state."""
        encoder = self._net.encoder
        lengths = [x.shape[0] for x in inputs]
        if min(lengths) == 0:
            # A lone call fails on it (its convolutions need a frame); padded
            # beside other rows it would not.
            raise ValueError("a stream's chunk has no frames to encode")
        x, mask = _stack(inputs)
        layers = list(encoder.encoders0) + list(encoder.encoders)
        caches = []
        for row in rows:
            state = row.state["encoder"]
            opt = state["opt"]
            if opt is not None and (type(opt) is not list or len(opt) != len(layers)):
                raise ValueError("the stream's encoder cache does not fit the model")
            caches.append(list(opt) if opt is not None else [None] * len(layers))
        for index, layer in enumerate(layers):
            entries = [c[index] for c in caches]
            x, entries = _encoder_layer(layer, x, mask, lengths, entries,
                                        [row.state["encoder"] for row in rows])
            for c, entry in zip(caches, entries):
                c[index] = entry
        if encoder.normalize_before:
            x = encoder.after_norm(x)
        for row, c in zip(rows, caches):
            state = row.state["encoder"]
            look_back = state["encoder_chunk_look_back"]
            if look_back > 0 or look_back == -1:
                state["opt"] = c
        return x, lengths

    def _decode(self, rows: list[_Row], embeds: list[Any], counts: list[int],
                memories: list[Any]) -> Any:
        """The decoder over the rows that fired, as its chunk step; returns
        the log-probabilities (rows, tokens, vocabulary)."""
        import torch

        decoder = self._net.decoder
        tgt, _ = _stack(embeds)
        memory, memory_mask = _stack(memories)
        mem_lengths = [m.shape[0] for m in memories]
        fsmn_layers = len(decoder.decoders)
        if decoder.decoders2 is not None:
            fsmn_layers += len(decoder.decoders2)
        fsmn: list[list[Any]] = []
        opt: list[list[Any]] = []
        states = [row.state["decoder"] for row in rows]
        for state in states:
            f, o = state["decode_fsmn"], state["opt"]
            if f is not None and (type(f) is not list or len(f) != fsmn_layers):
                raise ValueError("the stream's decoder memory does not fit the model")
            if o is not None and (type(o) is not list or len(o) != len(decoder.decoders)):
                raise ValueError("the stream's decoder cache does not fit the model")
            fsmn.append(list(f) if f is not None else [None] * fsmn_layers)
            opt.append(list(o) if o is not None else [None] * len(decoder.decoders))
        x = tgt
        for i in range(decoder.att_layer_num):
            x = _decoder_layer(decoder.decoders[i], x, counts, memory, memory_mask, mem_lengths,
                               fsmn, opt, i, i, states)
        if decoder.num_blocks - decoder.att_layer_num > 1:
            for i in range(decoder.num_blocks - decoder.att_layer_num):
                j = i + decoder.att_layer_num
                x = _decoder_layer(decoder.decoders2[i], x, counts, memory, memory_mask,
                                   mem_lengths, fsmn, opt, j, None, states)
        for layer in decoder.decoders3:
            x = _decoder_layer(layer, x, counts, memory, memory_mask, mem_lengths,
                               fsmn, opt, None, None, states)
        if decoder.normalize_before:
            x = decoder.after_norm(x)
        if decoder.output_layer is not None:
            x = decoder.output_layer(x)
        for state, f, o in zip(states, fsmn, opt):
            state["decode_fsmn"] = f
            look_back = state["decoder_chunk_look_back"]
            if look_back > 0 or look_back == -1:
                state["opt"] = o
        return torch.log_softmax(x, dim=-1)

    def _tokens(self, row: _Row, scores: Any) -> None:
        """Greedy decoding of one row's tokens, as the chunk step does it."""
        net = self._net
        ids = scores.argmax(dim=-1).tolist()
        ids = [t for t in ids if t != net.eos and t != net.sos and t != net.blank_id]
        row.tokens.extend(row.kwargs["tokenizer"].ids2tokens(ids))

    def _finish(self, row: _Row) -> list[dict[str, Any]]:
        import torch
        from funasr.utils import postprocess_utils  # type: ignore[import-untyped]

        text, _ = postprocess_utils.sentence_postprocess(row.tokens)
        keep = row.keep
        row.state["prev_samples"] = row.audio[-keep:] if keep > 0 else torch.empty(0)
        if row.is_final:
            row.reset = {}
            self._net.init_cache(row.reset, **_without(row.kwargs, "cache"))
        return [{"key": row.key, "text": text}]

    # -- the self-check ----------------------------------------------------

    def check(self) -> str | None:
        """Self-check against single calls: a few seeded streams at
        different positions, run once through generate one call at a time
        and once through run(). None when results and caches agree, else a
        phrase naming the first difference (an exception is one too)."""
        try:
            return _self_check(self)
        except Exception as exc:
            return "the self-check raised %s: %s" % (type(exc).__name__, exc)


def _without(kwargs: dict[str, Any], *names: str) -> dict[str, Any]:
    return {k: v for k, v in kwargs.items() if k not in names}


def _copy_state(cache: dict[str, Any]) -> dict[str, Any]:
    """A copy of a stream's cache that the pass may change freely: every
    dict and list the engine's steps change in place is copied; tensors are
    shared (the steps replace them, never write into them)."""
    state = dict(cache)
    encoder = dict(cache["encoder"])
    encoder["opt"] = _copy_pairs(encoder.get("opt"))
    decoder = dict(cache["decoder"])
    decoder["opt"] = _copy_pairs(decoder.get("opt"))
    fsmn = decoder.get("decode_fsmn")
    decoder["decode_fsmn"] = list(fsmn) if isinstance(fsmn, list) else fsmn
    frontend = dict(cache["frontend"])
    splice = frontend.get("lfr_splice_cache")
    if isinstance(splice, list):
        frontend["lfr_splice_cache"] = list(splice)
    state["encoder"], state["decoder"], state["frontend"] = encoder, decoder, frontend
    return state


def _copy_pairs(pairs: Any) -> Any:
    if not isinstance(pairs, list):
        return pairs
    return [dict(p) if isinstance(p, dict) else p for p in pairs]


def _commit(row: _Row) -> None:
    """Writes a row's new state into its stream's cache. Plain dict updates
    only: nothing here can fail halfway."""
    cache, state = row.cache, row.state
    if row.reset is not None:
        cache.update(row.reset)
        return
    for name in ("encoder", "decoder", "frontend"):
        inner = cache.get(name)
        if type(inner) is dict:
            inner.clear()
            inner.update(state[name])
        else:
            cache[name] = state[name]
    cache["prev_samples"] = state["prev_samples"]


def _stack(rows: list[Any]) -> tuple[Any, Any]:
    """Rows of (time, features) stacked and zero-padded to the longest; the
    validity mask (rows, time) as floats, or None when no row is padded."""
    import torch

    lengths = [r.shape[0] for r in rows]
    longest = max(lengths)
    if all(n == longest for n in lengths):
        return torch.stack(rows), None
    out = rows[0].new_zeros((len(rows), longest) + tuple(rows[0].shape[1:]))
    mask = rows[0].new_zeros((len(rows), longest))
    for i, r in enumerate(rows):
        out[i, :lengths[i]] = r
        mask[i, :lengths[i]] = 1.0
    return out, mask


def _keys(cached: list[Any], current: Any, lengths: list[int]) -> tuple[Any, Any, Any]:
    """Each row's attention keys and values: its cached ones (None: none)
    followed by its current ones (the first lengths[i] steps of current,
    (rows, heads, time, d) for keys and values alike, given as a pair).
    Returns (keys, values, mask (rows, 1, time) or None)."""
    import torch

    k_now, v_now = current
    rows = len(cached)
    sizes = [0 if c is None else c[0].shape[2] for c in cached]
    width = max(sizes)
    longest = k_now.shape[2]
    padded = any(n != longest for n in lengths)
    if width == 0:
        k, v = k_now, v_now
        if not padded:
            return k, v, None
        mask = k_now.new_zeros((rows, 1, longest))
        for i, n in enumerate(lengths):
            mask[i, 0, :n] = 1.0
        return k, v, mask
    if all(n == width for n in sizes):
        k_old = torch.cat([c[0] for c in cached])
        v_old = torch.cat([c[1] for c in cached])
    else:
        shape = (rows, k_now.shape[1], width, k_now.shape[3])
        k_old, v_old = k_now.new_zeros(shape), v_now.new_zeros(shape)
        for i, c in enumerate(cached):
            if c is not None:
                k_old[i, :, :sizes[i]] = c[0][0]
                v_old[i, :, :sizes[i]] = c[1][0]
    k = torch.cat((k_old, k_now), dim=2)
    v = torch.cat((v_old, v_now), dim=2)
    if not padded and all(n == width for n in sizes):
        return k, v, None
    mask = k_now.new_zeros((rows, 1, width + longest))
    for i, n in enumerate(lengths):
        mask[i, 0, :sizes[i]] = 1.0
        mask[i, 0, width:width + n] = 1.0
    return k, v, mask


def _encoder_layer(layer: Any, x: Any, mask: Any, lengths: list[int], entries: list[Any],
                   states: list[dict[str, Any]]) -> tuple[Any, list[Any]]:
    """An encoder layer's chunk step over stacked rows (the layer's own
    forward_chunk, with each row's look-back and a mask for the padding)."""
    import torch

    residual = x
    if layer.normalize_before:
        x = layer.norm1(x)
    attn = layer.self_attn
    q_h, k_h, v_h, v = attn.forward_qkv(x)
    cached: list[Any] = []
    new_entries: list[Any] = []
    for i, (entry, state) in enumerate(zip(entries, states)):
        size, look_back = state["chunk_size"], state["encoder_chunk_look_back"]
        k_i, v_i = k_h[i:i + 1, :, :lengths[i]], v_h[i:i + 1, :, :lengths[i]]
        if size is not None and look_back > 0 or look_back == -1:
            k_stride, v_stride = k_i[:, :, :-(size[2]), :], v_i[:, :, :-(size[2]), :]
            if entry is not None:
                cached.append((entry["k"], entry["v"]))
                k_new = torch.cat((entry["k"], k_stride), dim=2)
                v_new = torch.cat((entry["v"], v_stride), dim=2)
                if look_back != -1:
                    k_new = k_new[:, :, -(look_back * size[1]):, :]
                    v_new = v_new[:, :, -(look_back * size[1]):, :]
                new_entries.append({"k": k_new, "v": v_new})
            else:
                # A copy: a view would keep every row of the pass alive.
                cached.append(None)
                new_entries.append({"k": k_stride.clone(), "v": v_stride.clone()})
        else:
            cached.append(None)
            new_entries.append(entry)
    keys, values, key_mask = _keys(cached, (k_h, v_h), lengths)
    fsmn_memory = attn.forward_fsmn(v, mask)
    q_h = q_h * attn.d_k ** (-0.5)
    scores = torch.matmul(q_h, keys.transpose(-2, -1))
    out = attn.forward_attention(values, scores, key_mask) + fsmn_memory
    if layer.in_size == layer.size:
        x = residual + out
    else:
        x = out
    if not layer.normalize_before:
        x = layer.norm1(x)
    residual = x
    if layer.normalize_before:
        x = layer.norm2(x)
    x = residual + layer.feed_forward(x)
    if not layer.normalize_before:
        x = layer.norm2(x)
    return x, new_entries


def _decoder_layer(layer: Any, tgt: Any, counts: list[int], memory: Any, memory_mask: Any,
                   mem_lengths: list[int], fsmn: list[list[Any]], opt: list[list[Any]],
                   fsmn_index: int | None, opt_index: int | None,
                   states: list[dict[str, Any]]) -> Any:
    """A decoder layer's chunk step over stacked rows: the memory block over
    each row's own tokens, the cross-attention over each row's own encoder
    frames and look-back."""
    residual = tgt
    if layer.normalize_before:
        tgt = layer.norm1(tgt)
    tgt = layer.feed_forward(tgt)
    x = tgt
    if layer.self_attn:
        if layer.normalize_before:
            tgt = layer.norm2(tgt)
        caches = [f[fsmn_index] for f in fsmn] if fsmn_index is not None else [None] * len(fsmn)
        x, caches = _decoder_fsmn(layer.self_attn, tgt, counts, caches)
        if fsmn_index is not None:
            for f, c in zip(fsmn, caches):
                f[fsmn_index] = c
        x = residual + layer.dropout(x)
    if layer.src_attn is not None:
        residual = x
        if layer.normalize_before:
            x = layer.norm3(x)
        entries = [o[opt_index] for o in opt] if opt_index is not None else [None] * len(opt)
        x, entries = _cross_attention(layer.src_attn, x, memory, mem_lengths, entries, states)
        if opt_index is not None:
            for o, e in zip(opt, entries):
                o[opt_index] = e
        x = residual + x
    return x


def _decoder_fsmn(attn: Any, inputs: Any, counts: list[int],
                  caches: list[Any]) -> tuple[Any, list[Any]]:
    """The decoder's memory block over stacked rows: each row's window is
    its cache (or the zero padding of a first step) and its own tokens."""
    import torch

    x = inputs.transpose(1, 2)
    rows, dim, longest = x.shape
    span = attn.kernel_size - 1
    windows = []
    new_caches = []
    for i, cache in enumerate(caches):
        x_i = x[i:i + 1, :, :counts[i]]
        if cache is None:
            w = attn.pad_fn(x_i)
            new_caches.append(w if not attn.training else None)
        else:
            w = torch.cat((cache[:, :, 1:], x_i), dim=2)
            w = w[:, :, -(attn.kernel_size + counts[i] - 1):]
            new_caches.append(w)
        if w.shape[2] != span + counts[i]:
            raise ValueError("a stream's decoder memory is narrower than the kernel")
        windows.append(w)
    if all(c == longest for c in counts):
        stacked = torch.cat(windows)
    else:
        stacked = x.new_zeros((rows, dim, span + longest))
        for i, w in enumerate(windows):
            stacked[i, :, :w.shape[2]] = w[0]
    out = attn.fsmn_block(stacked).transpose(1, 2)
    out = out + inputs
    return attn.dropout(out), new_caches


def _cross_attention(attn: Any, x: Any, memory: Any, mem_lengths: list[int],
                     entries: list[Any], states: list[dict[str, Any]]) -> tuple[Any, list[Any]]:
    """The decoder's cross-attention chunk step over stacked rows."""
    import torch

    q_h, k_h, v_h = attn.forward_qkv(x, memory)
    cached: list[Any] = []
    new_entries: list[Any] = []
    for i, (entry, state) in enumerate(zip(entries, states)):
        size, look_back = state["chunk_size"], state["decoder_chunk_look_back"]
        k_i, v_i = k_h[i:i + 1, :, :mem_lengths[i]], v_h[i:i + 1, :, :mem_lengths[i]]
        if size is not None and look_back > 0:
            if entry is not None:
                cached.append((entry["k"], entry["v"]))
                k_all = torch.cat((entry["k"], k_i), dim=2)
                v_all = torch.cat((entry["v"], v_i), dim=2)
            else:
                cached.append(None)
                k_all, v_all = k_i, v_i
            k_new = k_all[:, :, -(look_back * size[1]):, :]
            v_new = v_all[:, :, -(look_back * size[1]):, :]
            if entry is None:  # a view of the pass's rows: copied
                k_new, v_new = k_new.clone(), v_new.clone()
            new_entries.append({"k": k_new, "v": v_new})
        else:
            cached.append(None)
            new_entries.append(entry)
    keys, values, key_mask = _keys(cached, (k_h, v_h), mem_lengths)
    q_h = q_h * attn.d_k ** (-0.5)
    scores = torch.matmul(q_h, keys.transpose(-2, -1))
    return attn.forward_attention(values, scores, key_mask), new_entries


# The self-check's streams: per round, (stream, samples, is_final). Stream 2
# joins in the second round; the rounds hold pieces that are not whole
# strides, a final call under 960 samples, a short final call, a final
# call of a whole stride, and a stream starting again after its final call.
_CHECK_ROUNDS: tuple[tuple[tuple[int, int, bool], ...], ...] = (
    ((0, 9600, False), (1, 7000, False)),
    ((0, 9600, False), (1, 9600, False), (2, 9600, False)),
    ((0, 500, True), (1, 4000, True), (2, 9600, False)),
    ((0, 9600, False), (2, 9600, True)),
)
_CHECK_SEED = 20240530
_CHECK_TOLERANCE = 1e-4


def _check_audio(stream: int, samples: int, offset: int) -> Any:
    """Seeded speech-like audio: a few drifting tones in noise."""
    import numpy as np

    rng = np.random.default_rng(_CHECK_SEED + 7919 * stream + offset)
    t = (offset + np.arange(samples)) / 16000.0
    tone = sum(0.1 * np.sin(2 * np.pi * (180.0 * (k + 1) + 40.0 * stream) * t)
               for k in range(3))
    return np.clip(tone * (0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t)) +
                   0.05 * rng.standard_normal(samples), -1.0, 1.0)


def _self_check(batcher: Batcher, rounds: Any = _CHECK_ROUNDS) -> str | None:
    model = batcher._model
    streams = 1 + max(s for r in rounds for s, _, _ in r)
    alone: list[dict[str, Any]] = [{} for _ in range(streams)]
    batched: list[dict[str, Any]] = [{} for _ in range(streams)]
    offsets = [0] * streams
    extra = dict(chunk_size=[0, 10, 5], encoder_chunk_look_back=4, decoder_chunk_look_back=1)
    try:
        for number, round_calls in enumerate(rounds, 1):
            pieces = []
            for stream, samples, final in round_calls:
                pieces.append(_check_audio(stream, samples, offsets[stream]))
                offsets[stream] = 0 if final else offsets[stream] + samples
            expected = [model.generate(input=piece, cache=alone[s], is_final=f, **extra)
                        for piece, (s, _, f) in zip(pieces, round_calls)]
            calls: list[dict[str, object]] = [
                dict(input=piece, cache=batched[s], is_final=f, **extra)
                for piece, (s, _, f) in zip(pieces, round_calls)]
            got = batcher.run(calls)
            for (s, _, _), want, have in zip(round_calls, expected, got):
                where = "stream %d in round %d" % (s, number)
                difference = _result_difference(want, have)
                if difference is None:
                    difference = _state_difference(alone[s], batched[s], "cache")
                if difference is not None:
                    return "%s: %s" % (where, difference)
    finally:
        # generate keeps its last call's arguments (a cache among them)
        # until the next call; no self-check stream stays referenced.
        model._reset_runtime_configs()
    return None


def _result_difference(want: Any, have: Any) -> str | None:
    if not (isinstance(want, list) and isinstance(have, list) and len(want) == len(have)):
        return "the result lists differ in shape"
    for w, h in zip(want, have):
        if not (isinstance(w, dict) and isinstance(h, dict)) or set(w) != set(h):
            return "the results have different fields"
        for name in w:
            if name == "key":
                if not (isinstance(h[name], str) and len(h[name]) == len(w[name])
                        and h[name][:9] == w[name][:9]):
                    return "the result keys differ in form"
            elif w[name] != h[name]:
                return "the %s differs (%r, alone %r)" % (name, h[name], w[name])
    return None


def _state_difference(want: Any, have: Any, path: str) -> str | None:
    """The first difference between two stream states, or None: structure,
    plain values and tensor shapes exactly, tensor values within the
    tolerance."""
    import torch

    if isinstance(want, torch.Tensor):
        if not isinstance(have, torch.Tensor):
            return "%s is not a tensor" % path
        if want.shape != have.shape or want.dtype != have.dtype:
            return "%s has shape %s, alone %s" % (path, tuple(have.shape), tuple(want.shape))
        if want.numel() and not torch.allclose(want, have, rtol=_CHECK_TOLERANCE,
                                               atol=_CHECK_TOLERANCE):
            gap = float((want.double() - have.double()).abs().max())
            return "%s differs by %.3g" % (path, gap)
        return None
    if isinstance(want, dict):
        if not isinstance(have, dict) or set(want) != set(have):
            return "%s has different entries" % path
        for key in want:
            found = _state_difference(want[key], have[key], "%s.%s" % (path, key))
            if found is not None:
                return found
        return None
    if isinstance(want, (list, tuple)):
        if type(want) is not type(have) or len(want) != len(have):
            return "%s has a different length" % path
        for i, (w, h) in enumerate(zip(want, have)):
            found = _state_difference(w, h, "%s[%d]" % (path, i))
            if found is not None:
                return found
        return None
    if want != have:
        return "%s is %r, alone %r" % (path, have, want)
    return None
