"""Writes tiny FunASR model directories with seeded random weights.

    python tools/make_tiny_models.py OUTDIR [--seed N]
    python tools/make_tiny_models.py --real-size     # benchmarks only, see below

Needs the engine (funasr, torch) in the interpreter's environment. Each
directory holds what the engine's loader reads from a local model directory
(`config.yaml`, `model.pt`, and `tokens.json` and `am.mvn` where the model has
a tokenizer or a frontend), so `AutoModel(model=OUTDIR/<kind>)` builds it
without any network. The networks are built through funasr's own registry,
so the parameter names are exactly the ones the engine loads.

Kinds written, one folder each:

    stream   streaming Paraformer (ParaformerStreaming)
    offline  offline Paraformer with word timestamps (BiCifParaformer)
    vad      voice-activity detection (FsmnVADStreaming)
    punc     punctuation (CTTransformer)
    spk      speaker embeddings (CAMPPlus)
    stream_sparse
             the streaming Paraformer again, its CIF predictor biased so
             that it fires rarely (about one chunk in four emits a token),
             so that streams at different positions differ in firing

The weights are random, so the recognised texts are nonsense; a few biases
make the output usable: no special tokens are emitted, the VAD's network
leans to "speech" (so the engine's energy threshold decides what is speech)
and the punctuation model leans to "no mark". The models are for exercising
the code paths between a host and the engine (streaming state, sentence and
word timestamps, speaker segments, punctuation), not for recognition.

Everything is seeded: the same seed writes the same weights.

On request only (`--real-size`, or `real_size_stream()`), a streaming model
of the real model's size: the same architecture with the dimensions of the
published streaming Paraformer (encoder 512 wide, 4 heads, 2,048 linear
units, 50 blocks; decoder 16 blocks; 8,404 tokens), about 840 MB of random
weights. It is for the benchmarks, which need the engine's real cost per
chunk; no test uses it. It is written once into a cache folder outside the
repository (`$DREVANT_BENCH_CACHE`, default `~/.cache/drevant-bench`) under
REAL_SIZE_VERSION and reused from there; a change to its configuration or
weights must change that version string."""
import argparse
import json
import os
import sys
import time

# Chinese characters and a few whole English words (one token each, one
# timestamp each, as real mixed-language vocabularies have them).
VOCAB_CHARS = list("你好世界今天我们的是在有不了人这中大为上个国和会到说时要就出也")
VOCAB_WORDS = ["ok", "hello", "yes", "go"]
SPECIALS_HEAD = ["<blank>", "<s>", "</s>"]
SPECIALS_TAIL = ["<unk>"]
TOKENS = SPECIALS_HEAD + VOCAB_CHARS + VOCAB_WORDS + SPECIALS_TAIL

PUNC_TOKENS = ["<unk>"] + VOCAB_CHARS + VOCAB_WORDS
PUNC_LIST = ["<unk>", "_", "，", "。", "？", "、"]

KINDS = ("stream", "offline", "vad", "punc", "spk", "stream_sparse")

# The sparse-firing stream model's predictor output bias: the per-frame
# weights come out around 0.05 instead of around 0.4.
SPARSE_CIF_BIAS = -3.0

# The real-size streaming model's cache key: change it with anything that
# changes what real_size_stream() writes.
REAL_SIZE_VERSION = "stream-real-v1"
REAL_SIZE_TOKENS = 8404


def real_size_tokens():
    """8,404 tokens: the tiny vocabulary first (same specials, same words),
    then further CJK characters in code point order."""
    seen = set(TOKENS)
    extra = []
    cp = 0x4E00
    while len(TOKENS) + len(extra) < REAL_SIZE_TOKENS:
        ch = chr(cp)
        if ch not in seen:
            extra.append(ch)
        cp += 1
    return SPECIALS_HEAD + VOCAB_CHARS + VOCAB_WORDS + extra + SPECIALS_TAIL


def write_mvn(path, dim):
    """A CMVN file in the engine's text format: zero shift, unit scale."""
    zeros = " ".join("0" for _ in range(dim))
    ones = " ".join("1" for _ in range(dim))
    with open(path, "w", encoding="utf-8") as f:
        f.write("<Nnet>\n<Splice> %d %d\n[ 0 ]\n" % (dim, dim))
        f.write("<AddShift> %d %d\n<LearnRateCoef> 0 [ %s ]\n" % (dim, dim, zeros))
        f.write("<Rescale> %d %d\n<LearnRateCoef> 0 [ %s ]\n" % (dim, dim, ones))
        f.write("</Nnet>\n")


def frontend_conf(lfr_m, lfr_n):
    return {"fs": 16000, "window": "hamming", "n_mels": 80, "frame_length": 25,
            "frame_shift": 10, "lfr_m": lfr_m, "lfr_n": lfr_n, "dither": 0.0}


def stream_config():
    return {
        "model": "ParaformerStreaming",
        "model_conf": {"ctc_weight": 0.0, "predictor_weight": 1.0, "predictor_bias": 1,
                       "sampling_ratio": 0.75},
        "encoder": "SANMEncoderChunkOpt",
        "encoder_conf": {"output_size": 32, "attention_heads": 2, "linear_units": 64,
                         "num_blocks": 2, "dropout_rate": 0.0, "positional_dropout_rate": 0.0,
                         "attention_dropout_rate": 0.0, "input_layer": "pe_online",
                         "pos_enc_class": "SinusoidalPositionEncoder", "normalize_before": True,
                         "kernel_size": 11, "sanm_shfit": 0, "selfattention_layer_type": "sanm",
                         "chunk_size": [12, 15], "stride": [8, 10], "pad_left": [0, 0],
                         "encoder_att_look_back_factor": [4, 4],
                         "decoder_att_look_back_factor": [1, 1]},
        "decoder": "ParaformerSANMDecoder",
        "decoder_conf": {"attention_heads": 2, "linear_units": 64, "num_blocks": 2,
                         "dropout_rate": 0.0, "positional_dropout_rate": 0.0,
                         "self_attention_dropout_rate": 0.0, "src_attention_dropout_rate": 0.0,
                         "att_layer_num": 2, "kernel_size": 11, "sanm_shfit": 5},
        "predictor": "CifPredictorV2",
        "predictor_conf": {"idim": 32, "threshold": 1.0, "l_order": 1, "r_order": 1,
                           "tail_threshold": 0.45},
        "frontend": "WavFrontendOnline",
        "frontend_conf": frontend_conf(7, 6),
        "tokenizer": "CharTokenizer",
        "tokenizer_conf": {"unk_symbol": "<unk>"},
    }


def offline_config():
    return {
        "model": "BiCifParaformer",
        "model_conf": {"ctc_weight": 0.0, "predictor_weight": 1.0, "predictor_bias": 1,
                       "sampling_ratio": 0.75},
        "encoder": "SANMEncoder",
        "encoder_conf": {"output_size": 32, "attention_heads": 2, "linear_units": 64,
                         "num_blocks": 2, "dropout_rate": 0.0, "positional_dropout_rate": 0.0,
                         "attention_dropout_rate": 0.0, "input_layer": "pe",
                         "pos_enc_class": "SinusoidalPositionEncoder", "normalize_before": True,
                         "kernel_size": 11, "sanm_shfit": 0, "selfattention_layer_type": "sanm"},
        "decoder": "ParaformerSANMDecoder",
        "decoder_conf": {"attention_heads": 2, "linear_units": 64, "num_blocks": 2,
                         "dropout_rate": 0.0, "positional_dropout_rate": 0.0,
                         "self_attention_dropout_rate": 0.0, "src_attention_dropout_rate": 0.0,
                         "att_layer_num": 2, "kernel_size": 11, "sanm_shfit": 0},
        "predictor": "CifPredictorV3",
        "predictor_conf": {"idim": 32, "threshold": 1.0, "l_order": 1, "r_order": 1,
                           "tail_threshold": 0.45, "smooth_factor2": 0.25,
                           "noise_threshold2": 0.01, "upsample_times": 3,
                           "use_cif1_cnn": False, "upsample_type": "cnn_blstm"},
        "frontend": "WavFrontend",
        "frontend_conf": frontend_conf(7, 6),
        "tokenizer": "CharTokenizer",
        "tokenizer_conf": {"unk_symbol": "<unk>"},
    }


def vad_config():
    return {
        "model": "FsmnVADStreaming",
        "model_conf": {"sample_rate": 16000, "detect_mode": 1, "snr_mode": 0,
                       "max_end_silence_time": 300, "max_start_silence_time": 3000,
                       "do_start_point_detection": True, "do_end_point_detection": True,
                       "window_size_ms": 200, "sil_to_speech_time_thres": 150,
                       "speech_to_sil_time_thres": 150, "speech_2_noise_ratio": 1.0,
                       "do_extend": 1, "lookback_time_start_point": 200,
                       "lookahead_time_end_point": 100, "max_single_segment_time": 60000,
                       "snr_thres": -100.0, "noise_frame_num_used_for_snr": 100,
                       "decibel_thres": -60.0, "speech_noise_thres": 0.6,
                       "fe_prior_thres": 0.0001, "silence_pdf_num": 1, "sil_pdf_ids": [0],
                       "speech_noise_thresh_low": -0.1, "speech_noise_thresh_high": 0.3,
                       "output_frame_probs": False, "frame_in_ms": 10,
                       "frame_length_ms": 25},
        "max_end_silence_time": 300,
        "dynamic_silence": False,
        "encoder": "FSMN",
        "encoder_conf": {"input_dim": 400, "input_affine_dim": 16, "fsmn_layers": 2,
                         "linear_dim": 16, "proj_dim": 8, "lorder": 4, "rorder": 0,
                         "lstride": 1, "rstride": 0, "output_affine_dim": 16,
                         "output_dim": 8},
        "frontend": "WavFrontendOnline",
        "frontend_conf": frontend_conf(5, 1),
    }


def punc_config():
    return {
        "model": "CTTransformer",
        "model_conf": {"ignore_id": 0, "embed_unit": 32, "att_unit": 32, "dropout_rate": 0.0,
                       "punc_list": PUNC_LIST, "sentence_end_id": 3},
        "encoder": "SANMEncoder",
        "encoder_conf": {"input_size": 32, "output_size": 32, "attention_heads": 2,
                         "linear_units": 64, "num_blocks": 2, "dropout_rate": 0.0,
                         "positional_dropout_rate": 0.0, "attention_dropout_rate": 0.0,
                         "input_layer": "pe", "pos_enc_class": "SinusoidalPositionEncoder",
                         "normalize_before": True, "kernel_size": 11, "sanm_shfit": 0,
                         "selfattention_layer_type": "sanm", "padding_idx": 0},
        "tokenizer": "CharTokenizer",
        "tokenizer_conf": {"unk_symbol": "<unk>"},
    }


def spk_config():
    return {
        "model": "CAMPPlus",
        "model_conf": {"feat_dim": 80, "embedding_size": 16, "growth_rate": 8, "bn_size": 2,
                       "init_channels": 16, "config_str": "batchnorm-relu",
                       "memory_efficient": True, "output_level": "segment"},
    }


def real_size_stream_config():
    """stream_config() at the published streaming model's dimensions. No
    "ncpu": the engine's default (4 threads per call) applies, as it does for
    the published model."""
    conf = stream_config()
    conf["encoder_conf"].update(output_size=512, attention_heads=4, linear_units=2048,
                                num_blocks=50)
    conf["decoder_conf"].update(attention_heads=4, linear_units=2048, num_blocks=16,
                                att_layer_num=16)
    conf["predictor_conf"].update(idim=512)
    return conf


CONFIGS = {"stream": stream_config, "offline": offline_config, "vad": vad_config,
           "punc": punc_config, "spk": spk_config, "stream_sparse": stream_config}


def bias(model, kind, tokens=TOKENS):
    """Biases that make random weights behave usefully (module docstring)."""
    import torch

    with torch.no_grad():
        if kind in ("stream", "offline", "stream_sparse"):
            out = model.decoder.output_layer
            for tok in SPECIALS_HEAD + SPECIALS_TAIL:
                out.bias[tokens.index(tok)] = -30.0
        if kind == "stream_sparse":
            model.predictor.cif_output.bias.fill_(SPARSE_CIF_BIAS)
        elif kind == "vad":
            # Silence is pdf 0; the others mean speech.
            model.encoder.out_linear2.linear.bias[0] = -10.0
        elif kind == "punc":
            b = model.decoder.bias
            b[PUNC_LIST.index("<unk>")] = -30.0
            b[PUNC_LIST.index("_")] += 0.5


def write_model(outdir, kind, seed, conf=None, tokens=None):
    """Writes one model directory; returns its path. conf and tokens replace
    the kind's configuration and token list."""
    import torch
    import yaml
    from funasr import AutoModel

    path = os.path.join(outdir, kind)
    os.makedirs(path, exist_ok=True)
    # One CPU thread: plenty for these sizes, and steadier timings.
    conf = conf if conf is not None else dict(CONFIGS[kind](), ncpu=1)
    with open(os.path.join(path, "config.yaml"), "w", encoding="utf-8") as f:
        yaml.safe_dump(conf, f, allow_unicode=True, sort_keys=False)
    build = dict(conf)
    if tokens is None:
        tokens = PUNC_TOKENS if kind == "punc" else TOKENS
    if "tokenizer" in conf:
        with open(os.path.join(path, "tokens.json"), "w", encoding="utf-8") as f:
            json.dump(tokens, f, ensure_ascii=False)
        build["tokenizer_conf"] = dict(conf["tokenizer_conf"],
                                       token_list=os.path.join(path, "tokens.json"))
    if "frontend" in conf:
        fc = conf["frontend_conf"]
        write_mvn(os.path.join(path, "am.mvn"), fc["n_mels"] * fc["lfr_m"])
        build["frontend_conf"] = dict(fc, cmvn_file=os.path.join(path, "am.mvn"))
    # build_model seeds torch from "seed" before it builds the network.
    model, _ = AutoModel.build_model(**build, device="cpu", seed=seed, disable_log=True)
    bias(model, kind, tokens)
    torch.save(model.state_dict(), os.path.join(path, "model.pt"))
    return path


def make_all(outdir, seed=0):
    """Writes every kind into outdir; returns {kind: path}."""
    return {kind: write_model(outdir, kind, seed + i) for i, kind in enumerate(KINDS)}


def bench_cache_dir():
    return os.environ.get("DREVANT_BENCH_CACHE") or os.path.join(
        os.path.expanduser("~"), ".cache", "drevant-bench")


def real_size_stream(cache_dir=None, seed=0):
    """The real-size streaming model's directory, written on first use (about
    840 MB, some seconds) into cache_dir/REAL_SIZE_VERSION-seedN/stream and
    reused afterwards. Concurrent first uses each write a folder of their
    own and keep the first that lands."""
    import shutil
    import tempfile

    root = os.path.join(cache_dir or bench_cache_dir(), "%s-seed%d" % (REAL_SIZE_VERSION, seed))
    path = os.path.join(root, "stream")
    if os.path.isfile(os.path.join(path, "model.pt")):
        return path
    os.makedirs(root, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=".writing-", dir=root)
    try:
        write_model(tmp, "stream", seed, conf=real_size_stream_config(),
                    tokens=real_size_tokens())
        # The model's files name their own folder (token list, CMVN) only in
        # the build arguments, not in config.yaml, so the folder can move.
        try:
            os.rename(os.path.join(tmp, "stream"), path)
        except OSError:
            if not os.path.isfile(os.path.join(path, "model.pt")):
                raise
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return path


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("outdir", nargs="?")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--kind", choices=KINDS, action="append",
                        help="only this kind (repeatable); default: all of them")
    parser.add_argument("--real-size", action="store_true",
                        help="write (once) and print the real-size streaming model's cached "
                             "folder instead (about 840 MB; for the benchmarks)")
    args = parser.parse_args(argv)
    if args.real_size:
        t0 = time.perf_counter()
        print(real_size_stream(seed=args.seed))
        print("ready in %.1f s" % (time.perf_counter() - t0), file=sys.stderr)
        return
    if not args.outdir:
        parser.error("OUTDIR is needed (or --real-size)")
    t0 = time.perf_counter()
    kinds = args.kind or KINDS
    for kind in kinds:
        path = write_model(args.outdir, kind, args.seed + KINDS.index(kind))
        print("%-8s %s" % (kind, path))
    print("%d model(s) written in %.1f s" % (len(kinds), time.perf_counter() - t0),
          file=sys.stderr)


if __name__ == "__main__":
    main()
