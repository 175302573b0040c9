"""A streaming flow through ParaformerStreamASR and the engine stand-in.

A generated 16 kHz int16 signal (near-silence, a tone, noise bursts, a quiet
tail) is streamed in 600 ms chunks. For each chunk the flow shows whether the
silence gate dropped it, what the engine received (element type, shape, peak,
is_final) and what it answered; the last chunk is sent as final. Then one
more piece goes through transcribe(), and reset() starts a new stream.

Run it in the staged host tree (scripts/test and scripts/demo set PYTHONPATH):

    PYTHONPATH=build/3.12/host:standins/engine python examples/stream_flow.py
"""
import numpy as np

import funasr
import models.drevant as drevant

RATE = 16_000
CHUNK = RATE * 600 // 1000  # 600 ms
WORDS = ["今天", "天气", "不错", "我们", "出去", "走走"]


def make_signal(seed=2024):
    """Near-silence, then a 440 Hz tone, noise bursts and a quiet tail."""
    rng = np.random.default_rng(seed)
    t = np.arange(CHUNK * 2) / RATE
    pieces = [
        rng.normal(0, 40, CHUNK * 2),                     # 1.2 s room noise, peak ~0.005
        np.sin(2 * np.pi * 440 * t) * 0.3 * 32768,        # 1.2 s tone at 0.3
        rng.normal(0, 40, CHUNK),                         # 0.6 s pause
        np.repeat(rng.normal(0, 1, 6) > 0, CHUNK // 6)    # 0.6 s of noise bursts
        * rng.normal(0, 6000, CHUNK),
        rng.normal(0, 20, CHUNK),                         # 0.6 s quiet tail (final)
    ]
    return np.clip(np.concatenate(pieces), -32768, 32767).astype(np.int16)


class ScriptedEngine:
    """Answers like a streaming recogniser: one word per chunk it hears, the
    whole sentence on the final chunk; keeps its state in the stream's cache."""

    def __init__(self):
        self.last = None

    def __call__(self, model, kwargs):
        audio, cache = kwargs["input"], kwargs["cache"]
        self.last = kwargs
        heard = cache.setdefault("heard", [])
        if audio.size and np.max(np.abs(audio)) >= 0.01:
            heard.append(WORDS[len(heard) % len(WORDS)])
        if kwargs["is_final"]:
            return [{"text": "".join(heard)}] if heard else []
        return [{"text": heard[-1]}] if heard else []


def describe(kwargs):
    audio = kwargs["input"]
    peak = float(np.max(np.abs(audio))) if audio.size else 0.0
    return "%s %s peak %.4f is_final=%s" % (audio.dtype, audio.shape, peak, kwargs["is_final"])


def main():
    engine = funasr.engine
    saved = engine.respond
    script = ScriptedEngine()
    engine.respond = script
    try:
        asr = drevant.ParaformerStreamASR()
        signal = make_signal()
        chunks = [signal[i:i + CHUNK] for i in range(0, len(signal), CHUNK)]
        print("Streaming %.1f s of 16 kHz int16 audio in %d chunks of 600 ms"
              % (len(signal) / RATE, len(chunks)))
        for n, chunk in enumerate(chunks, 1):
            final = n == len(chunks)
            calls = len(engine.calls)
            result = asr.generate(chunk, is_final=final)
            start = (n - 1) * 0.6
            label = "final" if final else "chunk"
            head = "  %s %d  %.1f-%.1f s  input peak %.4f" % (
                label, n, start, start + 0.6, np.max(np.abs(chunk.astype(np.float64))) / 32768)
            if len(engine.calls) == calls:
                print(head + "  -> dropped by the silence gate: %r" % (result,))
            else:
                print(head + "  -> engine got %s, returned %r" % (describe(script.last), result))

        # A (n, 2) array is flattened row by row, not mixed down: interleaved
        # stereo reaches the engine as one channel of twice the length.
        stereo = np.stack([chunks[2], chunks[3]], axis=1)
        print("transcribe() of a %s array: %r" % (stereo.shape, asr.transcribe(stereo)))
        print("  engine got %s: flattened row by row (L R L R ...), not a downmix;"
              " mix down first, e.g. stereo.mean(axis=1).astype(np.int16)"
              % describe(script.last))
        print("cache before reset(): %r" % (asr.cache,))
        asr.reset()
        print("cache after reset():  %r" % (asr.cache,))
        print("a quiet non-final chunk of the new stream: %r" % (asr.generate(chunks[0]),))
    finally:
        engine.respond = saved


if __name__ == "__main__":
    main()
