"""Punctuation restoration through `PunctuationModel`.

Called by examples/demo.py with the offline flow's recognised text; run on its
own (with the staged host tree and the engine stand-in on PYTHONPATH, as
scripts/demo sets them) it works on a default sentence:

    PYTHONPATH=build/3.12/host:standins/engine python examples/punctuation_flow.py [text]

The engine stand-in is scripted to punctuate as a punctuation model would:
a comma after every few characters and a full stop at the end.
"""
import sys

import funasr
import models.drevant as drevant

DEFAULT_TEXT = "今天天气很好我们一起去公园散步吧然后去吃午饭"
MARKS = set("。，！？,.!?;:、；：")


def punctuate_like_a_model(model, kwargs):
    """Engine answer: a comma every eight characters and a closing full stop."""
    text = kwargs["input"]
    step = 8
    pieces = [text[i:i + step] for i in range(0, len(text), step)]
    out = "".join(p if p[-1] in MARKS else p + "，" for p in pieces[:-1]) + pieces[-1]
    if out[-1] not in MARKS:
        out += "。"
    return [{"key": "demo", "text": out, "punc_array": None}]


def echo(model, kwargs):
    """Engine answer that leaves the text as it was."""
    return [{"key": "demo", "text": kwargs["input"]}]


def engine_down(model, kwargs):
    raise RuntimeError("punctuation engine unavailable")


def show(title, before, after):
    print("  %s" % title)
    print("    before: %s" % before)
    print("    after:  %s" % after)


def main(text=None):
    text = text or DEFAULT_TEXT
    saved = funasr.engine.respond
    try:
        print("Punctuation restoration")
        punc = drevant.PunctuationModel()
        punc.load()
        print("  engine model: %r (key %s)" % (punc.model, next(iter(punc._model_cache))))

        funasr.engine.respond = punctuate_like_a_model
        restored = punc.generate(text)
        threshold = dict(funasr.engine.calls[-1][1])["punc_threshold"]
        show("engine adds marks (%d characters, punc_threshold %s)" % (len(text), threshold),
             text, restored)

        funasr.engine.respond = echo
        plain = "我们明天见"
        show("engine returns the text unchanged: a full stop is added", plain,
             punc.generate(plain))

        funasr.engine.respond = engine_down
        sys.stdout.flush()
        # The host's logger reports the failure on stderr; say there first
        # that it is this flow's deliberate failure.
        print("punctuation_flow: the engine is made to fail on purpose; the error logged"
              " next is the fallback being demonstrated (the input text comes back):",
              file=sys.stderr, flush=True)
        show("engine fails: the input text comes back", text, punc.generate(text))
    finally:
        funasr.engine.respond = saved


if __name__ == "__main__":
    main(" ".join(sys.argv[1:]) or None)
