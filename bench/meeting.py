"""A synthetic engine result for one hour of meeting audio: about 25
characters per sentence, word timestamps for every content character, and
sentence boundaries wrong the way a merged long-audio result has them (each
sentence's start equal to its last word's start, its own word timings
relative to its segment)."""
import random

VARIANTS = ("exact", "normalised", "missing", "misheard")


def make_item(n_sentences, variant, seed=0):
    """variant: "exact" (every sentence found as it stands), "normalised" (one
    in ten found only after folding punctuation), "missing" (one in ten not in
    the text at all), "misheard" (one in ten not found: the start of the
    sentence before, three or more characters shorter than its own, so the
    next sentence starts a little after where its search begins)."""
    rng = random.Random(seed)
    text_parts, sentences, word_ts = [], [], []
    t = 0
    sent = ""
    for i in range(n_sentences):
        before = sent
        n1, n2 = rng.randint(8, 14), rng.randint(8, 12)
        words = [chr(rng.randint(0x4E00, 0x9FA5)) for _ in range(n1 + n2)]
        sent = "".join(words[:n1]) + "，" + "".join(words[n1:]) + "。"
        text_parts.append(sent)
        own = []
        for _ in words:
            word_ts.append([t, t + 180])
            own.append([t % 30000, t % 30000 + 180])   # offsets of the segment, not of the audio
            t += 200
        t += 600
        shown = sent
        if i % 10 == 5:
            if variant == "normalised":
                shown = sent.replace("，", ",").replace("。", ".")
            elif variant == "missing":
                shown = "".join(chr(rng.randint(0x3041, 0x3096)) for _ in sent)
            elif variant == "misheard":
                shown = before[:len(sent) - 3]
        sentences.append({"text": shown, "start": word_ts[-1][0], "end": word_ts[-1][0] + 1,
                          "timestamp": own, "spk": i % 4})
    return {"key": "meeting", "text": "".join(text_parts), "timestamp": word_ts,
            "sentence_info": sentences}
