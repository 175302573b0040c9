"""Quick start: recognise a whole 16 kHz mono WAV file with ParaformerOfflineASR,
with voice activity, punctuation and speaker models, and print each sentence
with its speaker and times.

    python examples/quickstart_offline.py meeting.wav [MODEL_DIR]

Run it where the host's `models` package (with the module installed) and
FunASR import. MODEL_DIR holds the four models in offline/, vad/, punc/ and
spk/ (as tools/make_tiny_models.py writes them); without it the engine fetches
"paraformer-zh", "fsmn-vad", "ct-punc" and "cam++" from the model hub."""
import os
import sys
import wave

import numpy as np

from models.drevant import ParaformerOfflineASR


def read_wav(path):
    """The samples of a 16 kHz mono 16-bit PCM WAV file, as int16."""
    try:
        wav = wave.open(path, "rb")
    except wave.Error as e:  # e.g. 32-bit float samples: "unknown format: 3"
        sys.exit("%s: not a PCM WAV file (%s); needs 16000 Hz, 1 channel, 16-bit" % (path, e))
    with wav:
        rate, channels, width = wav.getframerate(), wav.getnchannels(), wav.getsampwidth()
        if (rate, channels, width) != (16_000, 1, 2):
            sys.exit("%s: %d Hz, %d channel(s), %d-bit; needs 16000 Hz, 1 channel, 16-bit"
                     % (path, rate, channels, 8 * width))
        return np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")


def recognizer(model_dir=""):
    if not model_dir:
        return ParaformerOfflineASR(vad_model="fsmn-vad", punc_model="ct-punc",
                                    spk_model="cam++", enable_spk=True)
    return ParaformerOfflineASR(model_path=os.path.join(model_dir, "offline"),
                                vad_model_path=os.path.join(model_dir, "vad"),
                                punc_model_path=os.path.join(model_dir, "punc"),
                                spk_model="cam++",  # speaker mode needs the name too
                                spk_model_path=os.path.join(model_dir, "spk"),
                                enable_spk=True)


def main(path, model_dir=""):
    audio = read_wav(path)
    asr = recognizer(model_dir)
    for item in asr.generate(audio):  # gets its engine model on first use
        print(item["text"])
        for seg in item.get("spk_list", []):  # speaker mode: one segment per sentence
            print("  speaker %s  %s-%s ms  %s" % (seg["spk"], seg["start"], seg["end"],
                                                  seg["text"]))


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    main(*sys.argv[1:])
