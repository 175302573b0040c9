"""Quick start: stream a 16 kHz mono WAV file through ParaformerStreamASR in
600 ms chunks and print the text as it comes.

    python examples/quickstart_stream.py speech.wav [MODEL_DIR]

Run it where the host's `models` package (with the module installed) and
FunASR import. Without MODEL_DIR the engine fetches "paraformer-zh-streaming"
from the model hub on first use."""
import sys
import wave

import numpy as np

from models.drevant import ParaformerStreamASR

RATE = 16_000               # the models take 16 kHz mono
CHUNK = RATE * 600 // 1000  # 600 ms: 9,600 samples


def read_wav(path):
    """The samples of a 16 kHz mono 16-bit PCM WAV file, as int16."""
    try:
        wav = wave.open(path, "rb")
    except wave.Error as e:  # e.g. 32-bit float samples: "unknown format: 3"
        sys.exit("%s: not a PCM WAV file (%s); needs 16000 Hz, 1 channel, 16-bit" % (path, e))
    with wav:
        rate, channels, width = wav.getframerate(), wav.getnchannels(), wav.getsampwidth()
        if (rate, channels, width) != (RATE, 1, 2):
            sys.exit("%s: %d Hz, %d channel(s), %d-bit; needs 16000 Hz, 1 channel, 16-bit"
                     % (path, rate, channels, 8 * width))
        return np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")


def main(path, model_dir=""):
    audio = read_wav(path)
    asr = ParaformerStreamASR(model_path=model_dir)  # gets its engine model now
    chunks = [audio[i:i + CHUNK] for i in range(0, len(audio), CHUNK)] or [audio]
    for n, chunk in enumerate(chunks):
        last = n == len(chunks) - 1
        for item in asr.generate(chunk, is_final=last):  # [] when a quiet chunk is dropped
            print(item["text"], end="", flush=True)
    print()
    asr.reset()  # before the next stream


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
