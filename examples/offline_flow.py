"""Offline recognition through `ParaformerOfflineASR`, in speaker mode.

Called by examples/demo.py; run on its own (with the staged host tree and the
engine stand-in on PYTHONPATH, as scripts/demo sets them):

    PYTHONPATH=build/3.12/host:standins/engine python examples/offline_flow.py

The engine stand-in answers as the offline engine does for long audio that it
has cut at voice-activity boundaries and merged again: the item-level word
timestamps are offset correctly, but every sentence keeps the boundaries of
its own segment (its "start" is its last word's start, its "end" and its word
timings are relative to the segment). The recognizer repairs the sentences
against the word timestamps and adds one speaker segment per sentence.
"""
import funasr
import numpy as np

import models.drevant as drevant

# (speaker, text, offset of the segment in the audio in ms): three turns of a
# 25-second conversation.
TURNS = [
    (0, "今天的会议现在开始", 1200),
    (1, "我先汇报上周的进度", 9800),
    (0, "好的请讲", 21500),
]
WORD_MS = 240


def merged_long_audio_result():
    """One result item as the engine merges it from three VAD segments."""
    text = "".join(t for _, t, _ in TURNS)
    words = []      # item-level: correct, global timings
    sentences = []
    for spk, sentence, offset in TURNS:
        local = [[i * WORD_MS, (i + 1) * WORD_MS - 40] for i in range(len(sentence))]
        words += [[offset + s, offset + e] for s, e in local]
        sentences.append({
            "text": sentence,
            "start": words[-1][0],      # the last word's start
            "end": local[-1][1],        # segment-relative
            "timestamp": [list(p) for p in local],
            "spk": spk,
        })
    return {"key": "meeting", "text": text, "timestamp": words, "sentence_info": sentences}


def show_sentences(title, sentences):
    print("  %s" % title)
    for s in sentences:
        ts = s["timestamp"]
        print("    spk %s  %6s .. %6s ms  words %-14s .. %-14s %s"
              % (s.get("spk"), s["start"], s["end"], ts[0], ts[-1], s["text"]))


def main():
    saved = funasr.engine.respond
    try:
        print("Offline recognition with speaker segments")
        asr = drevant.ParaformerOfflineASR(vad_model="fsmn-vad", spk_model="cam++",
                                           enable_spk=True)
        asr.load()
        print("  engine model: %r (key %s)" % (asr.model, asr._current_cache_key))
        item = merged_long_audio_result()
        show_sentences("sentences as the engine merged them:", item["sentence_info"])

        funasr.engine.respond = lambda model, kwargs: [item]
        audio = np.zeros(16000 * 25, dtype=np.int16)
        result = asr.generate(audio, is_final=True, language="zh")
        sent = dict(funasr.engine.calls[-1][1])
        print("  engine keywords: %s" % ", ".join("%s=%s" % (k, v) for k, v in sent.items()
                                                 if k != "input"))
        show_sentences("sentences after the repair:", result[0]["sentence_info"])
        print("  speaker segments:")
        for seg in result[0]["spk_list"]:
            print("    speaker %(spk)s  %(start)6s .. %(end)6s ms  %(text)s" % seg)
        text = asr.transcribe(audio)
        print("  transcribe(): %s" % text)
        return text
    finally:
        funasr.engine.respond = saved


if __name__ == "__main__":
    main()
