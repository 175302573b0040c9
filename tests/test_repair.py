"""ParaformerOfflineASR._fix_sentence_timestamps: the sentence timestamp
repair, checked on hand-worked items, on hostile objects against the
plain-Python version in reference_repair.py, and on random items."""
import copy
import gc
import sys

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import reference_repair

DEBUG_MAPPED = ("Mapped {} content chars but timestamp has {} entries, "
                "proceeding with best-effort alignment")
DEBUG_MISSING = "Could not find sentence '{}' in global text for timestamp fix"


class Recorder:
    """A logger that keeps debug messages; hook(item) runs on every message."""

    def __init__(self, item=None, hook=None):
        self.messages = []
        self._item = item
        self._hook = hook

    def debug(self, msg):
        self.messages.append(msg)
        if self._hook is not None:
            self._hook(self._item)


def fix(drevant):
    return drevant.ParaformerOfflineASR._fix_sentence_timestamps


def sharing(it):
    """Which objects of the sentences are the item's word-level objects: per
    sentence, "word-level list" when its timestamp list is the item's, else
    the word-level index (or None) of each entry of its list."""
    words = reference_repair._own_storage(it.get("timestamp"))
    where = {id(w): i for i, w in enumerate(words)}
    out = []
    for sent in reference_repair._own_storage(it.get("sentence_info")):
        own = dict.get(sent, "timestamp") if isinstance(sent, dict) else None
        if own is not None and own is it.get("timestamp"):
            out.append("word-level list")
        else:
            out.append([where.get(id(e)) for e in reference_repair._own_storage(own)])
    return out


def run_module(drevant, item, hook=None):
    """(the item after the call: its repr and its sharing of word-level
    objects; debug messages; exception type)."""
    rec = Recorder(item, hook)
    saved = drevant.logger
    drevant.logger = rec
    try:
        fix(drevant)(item)
        err = None
    except Exception as e:  # noqa: BLE001 - the type is the result
        err = type(e)
    finally:
        drevant.logger = saved
    return (repr(item), sharing(item)), rec.messages, err


def run_reference(item, hook=None):
    rec = Recorder(item, hook)
    try:
        reference_repair.fix_sentence_timestamps(item, rec)
        err = None
    except Exception as e:  # noqa: BLE001
        err = type(e)
    return (repr(item), sharing(item)), rec.messages, err


def same_as_reference(drevant, make, hook=None):
    ours = run_module(drevant, make(), hook)
    theirs = run_reference(make(), hook)
    assert ours == theirs
    return ours


def item(text, ts, *sentences):
    return {"text": text, "timestamp": ts, "sentence_info": list(sentences)}


def pairs(n, step=100):
    return [[i * step, (i + 1) * step] for i in range(n)]


# ---------------------------------------------------------------------------
# Items left alone

@pytest.mark.parametrize("it", [
    {"timestamp": pairs(2), "sentence_info": [{"text": "ab", "start": 9}]},
    {"text": "", "timestamp": pairs(2), "sentence_info": [{"text": "ab", "start": 9}]},
    {"text": "ab", "sentence_info": [{"text": "ab", "start": 9}]},
    {"text": "ab", "timestamp": None, "sentence_info": [{"text": "ab", "start": 9}]},
    {"text": "ab", "timestamp": [], "sentence_info": [{"text": "ab", "start": 9}]},
    {"text": "ab", "timestamp": pairs(2)},
    {"text": "ab", "timestamp": pairs(2), "sentence_info": []},
], ids=["no-text", "empty-text", "no-ts", "ts-none", "ts-empty", "no-sentences",
        "sentences-empty"])
def test_item_without_material_is_untouched(drevant, log, it):
    before = copy.deepcopy(it)
    assert fix(drevant)(it) is None
    assert it == before
    assert log.records == []


# ---------------------------------------------------------------------------
# Hand-worked items: (item, expected sentence_info after, expected debug log)

SENT = {"start": 5000, "end": 6000}

CASES = {
    "two-sentences": (
        item("你好世界", pairs(4),
             {"text": "你好", **SENT, "timestamp": [[9, 9], [9, 9]]},
             {"text": "世界", **SENT, "timestamp": [[9, 9], [9, 9]]}),
        [{"text": "你好", "start": 0, "end": 200, "timestamp": [[0, 100], [100, 200]]},
         {"text": "世界", "start": 200, "end": 400, "timestamp": [[200, 300], [300, 400]]}],
        []),
    "punctuation-skipped": (
        item("你好，世界。", pairs(4), {"text": "你好，", **SENT}, {"text": "世界。", **SENT}),
        [{"text": "你好，", "start": 0, "end": 200}, {"text": "世界。", "start": 200, "end": 400}],
        []),
    # Entries pair with text positions, not with content characters.
    "entries-by-position": (
        item("你好，世界。", pairs(4),
             {"text": "你好，世界", **SENT, "timestamp": [[9, 9] for _ in range(4)]}),
        [{"text": "你好，世界", "start": 0, "end": 400,
          "timestamp": [[0, 100], [100, 200], [9, 9], [200, 300]]}],
        []),
    "equal-lengths-map-punctuation": (
        item("好，", pairs(2), {"text": "好，", **SENT}),
        [{"text": "好，", "start": 0, "end": 200}], []),
    "fewer-content-chars": (
        item("你好", pairs(3), {"text": "好", **SENT}),
        [{"text": "好", "start": 100, "end": 200}], [DEBUG_MAPPED.format(2, 3)]),
    # The message counts the entries used: one for the word.
    "fewer-entries-used-by-a-word": (
        item("ab", pairs(3), {"text": "b", **SENT}),
        [{"text": "b", "start": 0, "end": 100}], [DEBUG_MAPPED.format(1, 3)]),
    "more-content-chars": (
        item("你好世 界", pairs(2), {"text": "世 界", **SENT}, {"text": "", **SENT}),
        [{"text": "世 界", **SENT}, {"text": "", **SENT}], []),
    # One entry per English word, per CJK character and per digit.
    "english-words": (
        item("我们用 python 写代码。今天 hello world 很好。", pairs(13),
             {"text": "我们用 python 写代码。", **SENT}, {"text": "今天 hello world 很好。", **SENT}),
        [{"text": "我们用 python 写代码。", "start": 0, "end": 700},
         {"text": "今天 hello world 很好。", "start": 700, "end": 1300}],
        []),
    # The engine spaces English words apart in its sentence texts.
    "spacing-pass": (
        item("也、为yes yes说？说？的，", pairs(6),
             {"text": "也、", **SENT}, {"text": "为 yes yes 说？", **SENT}, {"text": "说？", **SENT}),
        [{"text": "也、", "start": 0, "end": 100},
         {"text": "为 yes yes 说？", "start": 100, "end": 500},
         {"text": "说？", "start": 500, "end": 600}],
        []),
    "spacing-pass-spaced-text": (
        item("今天 天气 好。", pairs(5), {"text": "今天天气好。", **SENT}),
        [{"text": "今天天气好。", "start": 0, "end": 500}], []),
    "spacing-pass-after-folding": (
        item("Hello，World。", pairs(2), {"text": "Hello, World.", **SENT}),
        [{"text": "Hello, World.", "start": 0, "end": 200}], []),
    # The stripped match is 2 long, so "好" right after it is found at 2.
    "stripped-pass": (
        item("你好好", pairs(3), {"text": " 你好 ", **SENT}, {"text": "好", **SENT}),
        [{"text": " 你好 ", "start": 0, "end": 200}, {"text": "好", "start": 200, "end": 300}],
        []),
    "normalised-pass": (
        item("Hello，World。", pairs(2),
             {"text": "hello,world.", **SENT}, {"text": "Hello, World.", **SENT}),
        [{"text": "hello,world.", "start": 0, "end": 200}, {"text": "Hello, World.", **SENT}],
        [DEBUG_MISSING.format("Hello, World.")]),
    "repeats-and-behind": (
        item("好好的", pairs(3),
             {"text": "好", **SENT}, {"text": "好", **SENT}, {"text": "的", **SENT},
             {"text": "好", **SENT}),
        [{"text": "好", "start": 0, "end": 100}, {"text": "好", "start": 100, "end": 200},
         {"text": "的", "start": 200, "end": 300}, {"text": "好", **SENT}],
        [DEBUG_MISSING.format("好")]),
    # A miss moves on by its stripped length, never past the end.
    "miss-moves-on": (
        item("你好世界", pairs(4), {"text": " 坏了 ", **SENT, "timestamp": [[1, 1]]},
             {"text": "世界", **SENT}, {"text": "坏坏坏坏坏", **SENT}, {"text": "界", **SENT}),
        [{"text": " 坏了 ", **SENT, "timestamp": [[1, 1]]},
         {"text": "世界", "start": 200, "end": 400}, {"text": "坏坏坏坏坏", **SENT},
         {"text": "界", **SENT}],
        [DEBUG_MISSING.format(" 坏了 "), DEBUG_MISSING.format("坏坏坏坏坏"),
         DEBUG_MISSING.format("界")]),
    "skipped-sentences-keep-position": (
        item("你好", pairs(2), {"start": 1}, {"text": "", "start": 1}, {"text": None},
             {"text": "你", **SENT}),
        [{"start": 1}, {"text": "", "start": 1}, {"text": None},
         {"text": "你", "start": 0, "end": 100}],
        []),
    # "，" matches but has no entry; the search still moves past it.
    "unmapped-span": (
        item("你，好", pairs(2), {"text": "，", **SENT}, {"text": "你", **SENT}),
        [{"text": "，", **SENT}, {"text": "你", **SENT}],
        [DEBUG_MISSING.format("你")]),
    "short-and-odd-global-entries": (
        item("你好世", [[100], 7, (300, 400)], {"text": "你", **SENT}, {"text": "好", **SENT},
             {"text": "世", **SENT}),
        [{"text": "你", "start": 100, "end": 6000}, {"text": "好", **SENT},
         {"text": "世", "start": 300, "end": 400}],
        []),
    "zero-and-none-values": (
        item("你好", [[0, None], [None, 0]], {"text": "你好", **SENT, "timestamp": [[9, 9], [9, 9]]}),
        [{"text": "你好", "start": 0, "end": 0, "timestamp": [[0, 9], [9, 0]]}], []),
    "floats-kept": (
        item("ab", [[0.5, 1.25], [1.25, 2.0]], {"text": "ab", **SENT, "timestamp": [[0, 0]]}),
        [{"text": "ab", "start": 0.5, "end": 2.0, "timestamp": [[0.5, 1.25]]}], []),
    "timestamp-tuple-or-empty": (
        item("ab", pairs(2), {"text": "a", **SENT, "timestamp": ([1, 1],)},
             {"text": "b", **SENT, "timestamp": []}),
        [{"text": "a", "start": 0, "end": 100, "timestamp": ([1, 1],)},
         {"text": "b", "start": 100, "end": 200, "timestamp": []}],
        []),
    "entries-past-match-untouched": (
        item("abc", pairs(3), {"text": "ab", **SENT, "timestamp": [[1, 1], [2, 2], [3, 3]]}),
        [{"text": "ab", "start": 0, "end": 200, "timestamp": [[0, 100], [100, 200], [3, 3]]}],
        []),
    # Odd sentence entries: a tuple, a short list and a non-pair keep what
    # they cannot take; a long list has elements 0 and 1 replaced.
    "odd-sentence-entries": (
        item("abcde", pairs(5), {"text": "abcde", "timestamp": [(1, 1), [2], [], 4, [5, 5, 5]]}),
        [{"text": "abcde", "timestamp": [(1, 1), [100], [], 4, [400, 500, 5]],
          "start": 0, "end": 500}],
        []),
    # "İ" lower-cases to two characters: the normalised match at 0 is 3 long
    # and is used as positions 0..2 of the text, so it takes in "好"; the
    # next search starts at 3, where only the normalised text still has "好",
    # a match past the text that changes nothing.
    "lower-case-grows": (
        item("İx好", pairs(2), {"text": "İX", **SENT}, {"text": "好", **SENT}),
        [{"text": "İX", "start": 0, "end": 200}, {"text": "好", **SENT}],
        []),
    "full-width-and-kana-not-content": (
        item("１Ａあa", pairs(2), {"text": "１Ａあa", **SENT}),
        [{"text": "１Ａあa", "start": 0, "end": 100}], [DEBUG_MAPPED.format(1, 2)]),
}


@pytest.mark.parametrize("text, used", [
    ("don't 走", 2), ("'ok' 走", 2), ("ab''cd 走", 3), ("a b 走", 3), ("mp3 走", 3),
    ("Zoë走", 2), ("走ok", 2),
])
def test_english_word_takes_one_entry(drevant, log, text, used):
    # With as many entries as the text uses, the last character gets the last.
    it = item(text, pairs(used), {"text": text[-1], **SENT})
    fix(drevant)(it)
    assert it["sentence_info"] == [{"text": text[-1], "start": (used - 1) * 100,
                                    "end": used * 100}]
    assert log.records == []


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_repair_results(drevant, log, case):
    it, expected, messages = copy.deepcopy(case)
    text, ts = it["text"], copy.deepcopy(it["timestamp"])
    assert fix(drevant)(it) is None
    assert it["sentence_info"] == expected
    assert [type(s.get("start")) for s in it["sentence_info"]] == \
        [type(s.get("start")) for s in expected]
    assert log.messages("debug") == messages
    assert [lv for lv, _ in log.records] == ["debug"] * len(messages)
    assert it["text"] == text and it["timestamp"] == ts


def test_sentence_entry_objects_stay_in_place(drevant, log):
    own = [[9, 9], [9, 9]]
    first = own[0]
    it = item("ab", pairs(2), {"text": "ab", "timestamp": own})
    fix(drevant)(it)
    assert it["sentence_info"][0]["timestamp"] is own and own[0] is first
    assert own == [[0, 100], [100, 200]]


# ---------------------------------------------------------------------------
# The item's word-level timestamps are never written

def test_sentence_pairs_shared_with_word_pairs_are_copied(drevant, log):
    """The engine builds sentence lists from the word-level pair objects; the
    comma makes the fourth entry pair with a different word than the engine
    gave it."""
    g = [[10 + 100 * i, 90 + 100 * i] for i in range(6)]
    words = list(g)
    first, second = [g[0], g[1], g[2], g[3]], [g[4], g[5]]
    it = item("你好，世界。再见。", words, {"text": "你好，世界。", "timestamp": first},
              {"text": "再见。", "timestamp": second})
    fix(drevant)(it)
    assert it["timestamp"] is words
    assert all(a is b for a, b in zip(words, g)) and len(words) == 6
    assert g == [[10 + 100 * i, 90 + 100 * i] for i in range(6)]
    s1, s2 = it["sentence_info"]
    assert s1["timestamp"] is first and s2["timestamp"] is second
    assert first == [[10, 90], [110, 190], [210, 290], [210, 290]]
    assert first[2] is g[2]
    assert not any(first[k] is w for k in (0, 1, 3) for w in g)
    assert (s1["start"], s1["end"], s2["start"], s2["end"]) == (10, 390, 410, 590)
    assert not any(e is w for e in second for w in g)


class Lying(list):
    """A word-level list whose iteration shows other objects than it holds."""

    def __iter__(self):
        return iter([[0, 0]] * list.__len__(self))


@pytest.mark.parametrize("layout", ["list", "tuple", "list-subclass", "sentence-is-word-list",
                                    "tuple-pairs", "short-pairs"])
def test_word_level_objects_never_change(drevant, log, layout):
    g = [[0, 100], [100, 200], [200, 300]]
    if layout == "tuple-pairs":
        g = [(0, 100), (100, 200), (200, 300)]
    elif layout == "short-pairs":
        g = [[0], [100], [200]]
    words = {"tuple": tuple, "list-subclass": Lying}.get(layout, list)(g)
    own = words if layout == "sentence-is-word-list" else [g[1], g[2], g[0]]
    sent = {"text": "abc", "timestamp": own}

    def make():
        w = copy.deepcopy(words)
        return item("abc", w, {"text": "abc", "timestamp": w if own is words else
                               [w[1], w[2], w[0]]})

    same_as_reference(drevant, make)
    fix(drevant)(item("abc", words, sent))
    assert list(reference_repair._own_storage(words)) == g
    assert all(a is b for a, b in zip(reference_repair._own_storage(words), g))
    if layout == "sentence-is-word-list":
        assert sent["timestamp"] is not words and type(sent["timestamp"]) is list
        assert sent["timestamp"] == [[0, 100], [100, 200], [200, 300]]
    elif layout == "tuple-pairs":
        assert all(a is b for a, b in zip(own, [g[1], g[2], g[0]]))


@st.composite
def engine_items(draw):
    """Items laid out as the engine makes them: sentences over consecutive
    pieces of the text whose timestamp lists hold word-level pair objects."""
    text = draw(st.text(st.sampled_from("你好世界语音ab，。, "), min_size=1, max_size=30))
    content = sum(1 for c in text if reference_repair.re.match(r"[\u4e00-\u9fffA-Za-z0-9]", c))
    n = draw(st.sampled_from([len(text), content, max(0, content + draw(st.integers(-2, 2)))]))
    pair = st.one_of(st.lists(st.integers(0, 9999), min_size=2, max_size=2),
                     st.lists(st.integers(0, 9999), max_size=3),
                     st.tuples(st.integers(0, 9999), st.integers(0, 9999)))
    words = draw(st.lists(pair, min_size=n, max_size=n))
    if words and draw(st.integers(0, 4)) == 0:
        words = tuple(words)
    cuts = sorted(set(draw(st.lists(st.integers(1, len(text)), max_size=5))) | {len(text)})
    sentences, a = [], 0
    for b in cuts:
        if not words:
            break
        lo = draw(st.integers(0, len(words) - 1))
        hi = draw(st.integers(lo, len(words)))
        own = draw(st.sampled_from(["slice", "slice", "word-list", "mixed"]))
        if own == "word-list" and type(words) is list:
            ts = words
        elif own == "mixed":
            ts = [words[i] if i % 2 else [i, i] for i in range(lo, hi)]
        else:
            ts = list(words[lo:hi])
        sentences.append({"text": text[a:b], "start": -1, "end": -1, "timestamp": ts})
        a = b
    return {"text": text, "timestamp": words, "sentence_info": sentences}


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(engine_items())
def test_shared_word_pairs_never_change(drevant, it):
    words = it["timestamp"]
    objects = list(words)
    values = copy.deepcopy(objects)
    theirs = run_reference(copy.deepcopy(it))
    ours = run_module(drevant, it)
    assert ours == theirs and ours[2] is None
    assert it["timestamp"] is words
    assert len(words) == len(objects) and all(a is b for a, b in zip(words, objects))
    assert objects == values


WHITE = [chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace()]


@pytest.mark.parametrize("ch", WHITE + ["\u200b", "\ufeff", "\u180e", "\x1b"],
                         ids=lambda c: "U+%04X" % ord(c))
def test_strip_uses_python_white_space(drevant, log, ch):
    it = item("你好", pairs(2), {"text": ch + "你好" + ch, **SENT})
    fix(drevant)(it)
    found = it["sentence_info"][0]["start"] == 0
    assert found == ch.isspace()


# ---------------------------------------------------------------------------
# Failures

def test_failure_keeps_earlier_changes(drevant, log):
    it = item("你好世界", pairs(4), {"text": "你好", **SENT}, ["not", "an", "entry"],
              {"text": "世界", **SENT})
    with pytest.raises(AttributeError):
        fix(drevant)(it)
    assert it["sentence_info"][0] == {"text": "你好", "start": 0, "end": 200}
    assert it["sentence_info"][2] == {"text": "世界", **SENT}


@pytest.mark.parametrize("text, sent_text, error", [
    (12345, "你好", TypeError),
    (b"ab", "ab", TypeError),
    ("ab", 12, TypeError),
    ("ab", b"zz", TypeError),
    ("ab", ["z"], AttributeError),
], ids=["int-text", "bytes-text", "int-sentence", "bytes-sentence", "list-sentence-missing"])
def test_text_that_is_not_a_string(drevant, text, sent_text, error):
    ours = same_as_reference(
        drevant, lambda: item(text, pairs(2), {"text": sent_text, **SENT}))
    assert ours[2] is error


@pytest.mark.parametrize("text, ts, messages", [
    # Fewer content characters than entries: mapped, logged, then refused.
    (["你", "，", "好"], pairs(4), [DEBUG_MAPPED.format(2, 4)]),
    (["ab", "c"], pairs(5), [DEBUG_MAPPED.format(1, 5)]),
    # Elements that are letters go on a word as characters do.
    (["a", "'", "b", "1", "c"], pairs(6), [DEBUG_MAPPED.format(3, 6)]),
    # As many characters as entries: mapped one to one, nothing logged.
    (["你", "好"], pairs(2), []),
    # More content characters than entries: nothing logged.
    (["a", "b", "c"], pairs(1), []),
], ids=["fewer", "multi-char element", "word elements", "same length", "more"])
def test_list_text_fails_at_the_normalisation(drevant, text, ts, messages):
    # A list text is mapped as list(text) is (its elements are str), and fails
    # only where the text itself must be a str.
    it = item(text, ts, {"text": "你", **SENT})
    _, logged, err = run_module(drevant, it)
    assert (logged, err) == (messages, TypeError)
    assert it["sentence_info"] == [{"text": "你", **SENT}]


@settings(max_examples=200, deadline=None)
@given(st.lists(st.text(st.sampled_from("你好ab'Z9 ，"), max_size=2), max_size=16),
       st.integers(0, 20))
def test_list_text_maps_as_plain_python(drevant, elements, entries):
    # English words and the entry count as the plain version sees them in a
    # text of elements; the errors differ (the plain version fails at replace).
    def make():
        return item(list(elements), pairs(entries), {"text": "你", **SENT})
    assert run_module(drevant, make())[1] == run_reference(make())[1]


@pytest.mark.parametrize("bad", [None, [], "x", type("D", (dict,), {})(text="ab")],
                         ids=["None", "list", "str", "dict-subclass"])
def test_item_must_be_exactly_a_dict(drevant, bad):
    with pytest.raises(TypeError):
        fix(drevant)(bad)


# ---------------------------------------------------------------------------
# Hostile objects, each against the plain-Python version

class Entry:
    """A sentence entry that is mapping-like but no dict."""

    def __init__(self, **kw):
        self.d = dict(kw)

    def get(self, key, default=None):
        return self.d.get(key, default)

    def __setitem__(self, key, value):
        self.d[key] = value

    def __repr__(self):
        return "Entry(%r)" % (self.d,)


class ClearingEntry(dict):
    """Empties its item's sentence_info when read."""

    owner = None

    def get(self, key, default=None):
        self.owner.clear()
        return dict.get(self, key, default)


def clearing_item():
    first = ClearingEntry(text="你好", **SENT)
    it = item("你好世界", pairs(4), first, {"text": "世界", **SENT})
    first.owner = it["sentence_info"]
    return it


class Shrinking(list):
    def __getitem__(self, i):
        value = list.__getitem__(self, i)
        if len(self) > 1:
            self.pop()
        return value


class LenRaises(list):
    def __len__(self):
        raise ValueError("no length")


class ItemRaises(list):
    def __getitem__(self, i):
        raise KeyError(i)


class Growing(list):
    """Grows the list it belongs to whenever an element is set."""

    owner = None

    def __setitem__(self, i, v):
        list.__setitem__(self, i, v)
        self.owner.append([0, 0])


def growing_item():
    own = [Growing([9, 9]), Growing([9, 9])]
    for e in own:
        e.owner = own
    return item("ab", pairs(2), {"text": "ab", "timestamp": own})


class Liar(list):
    """Reports a different length at every call."""

    def __init__(self, *a):
        super().__init__(*a)
        self.calls = 0

    def __len__(self):
        self.calls += 1
        return (list.__len__(self) + self.calls) % 5


class AlwaysEqual:
    def __eq__(self, other):
        return True

    __hash__ = None

    def __repr__(self):
        return "AlwaysEqual()"


class Shown(str):
    def __str__(self):
        return "shown"


class S(str):
    pass


HOSTILE = {
    "get-empties-sentence-info": (clearing_item, None),
    "global-list-shrinks": (
        lambda: item("你好世界", Shrinking(pairs(4)),
                     {"text": "你好世界", **SENT, "timestamp": [[9, 9] for _ in range(4)]},
                     {"text": "界", **SENT}), None),
    "global-length-raises": (
        lambda: item("ab", LenRaises(pairs(2)), {"text": "ab", **SENT}), None),
    "global-entry-length-raises": (
        lambda: item("ab", [[1, 2], LenRaises([3, 4])], {"text": "a", **SENT},
                     {"text": "b", **SENT}), None),
    "global-entry-item-raises": (
        lambda: item("ab", [[1, 2], ItemRaises([3, 4])], {"text": "ab", **SENT}), None),
    "sentence-entry-length-raises": (
        lambda: item("ab", pairs(2), {"text": "ab", "timestamp": [[0, 0], LenRaises([1, 1])]}),
        None),
    "sentence-list-grows-on-write": (growing_item, None),
    "global-length-lies": (
        lambda: item("a好b世", Liar(pairs(3)), {"text": "a好", **SENT}, {"text": "b世", **SENT}),
        None),
    "logger-empties-global-list": (
        lambda: item("你好世界", pairs(4), {"text": "坏", **SENT}, {"text": "世界", **SENT}),
        lambda it: it["timestamp"].clear()),
    "logger-empties-sentences": (
        lambda: item("ab", pairs(3), {"text": "a", **SENT}, {"text": "b", **SENT}),
        lambda it: it["sentence_info"].clear()),
    "mapping-like-entry": (
        lambda: item("你好世界", pairs(4), Entry(text="你好", timestamp=[[9, 9]]),
                     Entry(text="世界")), None),
    "entry-without-get": (lambda: item("ab", pairs(2), {"text": "a"}, 42), None),
    "str-subclass-texts": (
        lambda: item(S("Hello，World。"), pairs(10), {"text": S(" hello,"), **SENT},
                     {"text": S("WORLD."), **SENT}), None),
    "str-subclass-shown-in-log": (
        lambda: item("你好", pairs(2), {"text": Shown("坏"), **SENT}), None),
    "sentence-text-list-of-chars": (
        lambda: item("你好世界", pairs(4), {"text": ["世", "界"], **SENT}), None),
    "sentence-text-equal-to-anything": (
        lambda: item("你好世界", pairs(4), {"text": [AlwaysEqual()] * 3, **SENT}), None),
    "global-list-is-a-mapping": (
        lambda: item("ab", {0: [5, 6], 1: [7, 8]}, {"text": "ab", **SENT}), None),
    "sentence-info-is-a-tuple": (
        lambda: {"text": "ab", "timestamp": pairs(2), "sentence_info": ({"text": "b"},)}, None),
}


@pytest.mark.parametrize("make, hook", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_objects_match_plain_python(drevant, make, hook):
    same_as_reference(drevant, make, hook)


def test_get_emptying_sentence_info_stops_the_loop(drevant, log):
    it = clearing_item()
    fix(drevant)(it)
    assert it["sentence_info"] == []


# ---------------------------------------------------------------------------
# Surface: the staticmethod and its local functions

def test_called_through_an_instance_with_the_dict_only(drevant, log):
    cls = drevant.ParaformerOfflineASR
    inst = cls.__new__(cls)
    it = item("ab", pairs(2), {"text": "ab"})
    assert inst._fix_sentence_timestamps(it) is None
    assert it["sentence_info"][0] == {"text": "ab", "start": 0, "end": 200}
    it2 = item("ab", pairs(2), {"text": "b"})
    cls._fix_sentence_timestamps(result_item=it2)
    assert it2["sentence_info"][0]["start"] == 100


@pytest.fixture(scope="module")
def local_functions(drevant):
    # Made with the repair and held by the native body its def forwards to.
    fn = drevant.ParaformerOfflineASR._fix_sentence_timestamps
    native = fn.__closure__[0].cell_contents
    found = {}
    for ref in gc.get_referents(native):
        if isinstance(ref, tuple):
            for f in ref:
                if callable(f) and hasattr(f, "__qualname__"):
                    found[f.__name__] = f
    return found


def test_local_functions(local_functions):
    assert sorted(local_functions) == ["_get_ts_ms", "_is_content_char", "_normalize_for_match"]
    for name, f in local_functions.items():
        assert f.__qualname__ == "ParaformerOfflineASR._fix_sentence_timestamps.<locals>." + name
    content = local_functions["_is_content_char"]
    assert [content(c) for c in ["中", "Z", "7", "", "，", "ａ", "あ", "\u3400", "x中"]] == \
        [True, True, True, False, False, False, False, False, True]
    assert content(S("a")) is True
    with pytest.raises(TypeError):
        content(5)
    norm = local_functions["_normalize_for_match"]
    s = "Hello，İ“Σ”【】（）。、？！：；‘’"
    assert norm(s) == "hello,i\u0307\"σ\"[]().,?!:;''"
    assert type(norm(S("A"))) is str


# ---------------------------------------------------------------------------
# Random items against the plain-Python version

ALPHABET = ("你好世界中文语音识别" "abcXYZ" "019" "，。、？！：；“”‘’（）【】" ",.?!:;\"'()[]"
            " \t\n\u3000" "あアカ" "İi\u0307Σ" "１Ａ")

chars = st.sampled_from(ALPHABET)
texts = st.text(chars, max_size=24)
values = st.one_of(st.integers(-5, 5000), st.floats(0, 1e4, allow_nan=False), st.none())
entries = st.one_of(
    st.lists(values, min_size=2, max_size=2),
    st.lists(values, min_size=2, max_size=2),
    st.lists(values, max_size=3),
    st.tuples(values, values),
    values,
)
sentence_entries = st.one_of(
    st.lists(values, min_size=2, max_size=2),
    st.lists(values, max_size=3),
    st.tuples(values, values),
    values,
)
FOLD = str.maketrans({"，": ",", "。": ".", "、": ",", "？": "?", "！": "!", "：": ":", "；": ";",
                      "“": '"', "”": '"', "‘": "'", "’": "'", "（": "(", "）": ")",
                      "【": "[", "】": "]"})


@st.composite
def random_items(draw, texts=texts):
    text = draw(texts)
    n = draw(st.sampled_from(["equal", "near", "any"]))
    content = sum(1 for c in text if reference_repair.re.match(r"[\u4e00-\u9fffA-Za-z0-9]", c))
    size = {"equal": len(text), "near": max(0, content + draw(st.integers(-2, 2))),
            "any": draw(st.integers(0, 30))}[n]
    ts = draw(st.lists(entries, min_size=size, max_size=size))
    if draw(st.booleans()) and ts and draw(st.integers(0, 9)) == 0:
        ts = tuple(ts)
    sentences = []
    for _ in range(draw(st.integers(0, 6))):
        kind = draw(st.sampled_from(["slice", "slice", "slice", "random", "empty", "missing"]))
        sent = {}
        if kind == "slice" and text:
            a = draw(st.integers(0, len(text) - 1))
            b = draw(st.integers(a + 1, len(text)))
            piece = text[a:b]
            how = draw(st.sampled_from(["as-is", "padded", "upper", "lower", "folded",
                                        "respaced"]))
            if how == "respaced":
                # Spaced as the engine spaces words: white space dropped and
                # put between other characters.
                cut = [c for c in piece if not c.isspace()]
                gaps = draw(st.lists(st.sampled_from(["", "", " ", "\u3000"]),
                                     min_size=len(cut), max_size=len(cut)))
                piece = "".join(g + c for g, c in zip(gaps, cut))
            piece = {"as-is": piece, "padded": draw(st.sampled_from([" ", "\u3000", "\t"])) + piece
                     + draw(st.sampled_from(["", " ", "\u3000 "])),
                     "upper": piece.upper(), "lower": piece.lower(),
                     "folded": piece.translate(FOLD), "respaced": piece}[how]
            sent["text"] = piece
        elif kind in ("random", "slice"):
            sent["text"] = draw(texts)
        elif kind == "empty":
            sent["text"] = ""
        if draw(st.booleans()):
            sent["start"] = draw(values)
            sent["end"] = draw(values)
        own = draw(st.sampled_from(["list", "list", "tuple", "none", "missing"]))
        if own == "list":
            sent["timestamp"] = draw(st.lists(sentence_entries, max_size=8))
        elif own == "tuple":
            sent["timestamp"] = tuple(draw(st.lists(sentence_entries, max_size=4)))
        elif own == "none":
            sent["timestamp"] = None
        sentences.append(sent)
    return {"text": text, "timestamp": ts, "sentence_info": sentences}


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_items())
def test_random_items_match_plain_python(drevant, it):
    ours = run_module(drevant, copy.deepcopy(it))
    theirs = run_reference(copy.deepcopy(it))
    assert ours == theirs


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_items(st.text(st.sampled_from("aab，"), max_size=80)))
def test_repetitive_items_match_plain_python(drevant, it):
    """Periodic texts with many overlapping matches."""
    assert run_module(drevant, copy.deepcopy(it)) == run_reference(copy.deepcopy(it))


def test_long_item_matches_plain_python(drevant):
    """Many sentences over a long text: exact, loose, misses and repeats."""
    words = ["你好世界", "Hello，World。", "语音识别", "İstanbul", "中文abc", "测试 123"]
    text = "".join(words[i % len(words)] for i in range(300))
    content = sum(1 for c in text if reference_repair.re.match(r"[\u4e00-\u9fffA-Za-z0-9]", c))
    sentences = []
    for i in range(300):
        w = words[i % len(words)]
        if i % 10 == 3:
            w = "不在这里" + str(i)
        elif i % 10 == 7:
            w = w.lower().translate(FOLD)
        elif i % 25 == 0:
            w = words[0]
        sentences.append({"text": w, "start": -1, "end": -1, "timestamp": [[0, 0]] * len(w)})
    make = lambda: copy.deepcopy(item(text, pairs(content - 5, 10), *sentences))  # noqa: E731
    _, messages, err = same_as_reference(drevant, make)
    assert err is None and len(messages) > 30


# ---------------------------------------------------------------------------
# Locating sentences in long texts: the first look right after the search
# start, the character-pair test and the index behind them must give the
# plain scan's first match. Case: (text, sentence texts, how many are not
# found).

def filler(n):
    """n CJK characters that no needle below uses, repeating every 300."""
    return "".join(chr(0x5000 + i % 300) for i in range(n))


F = filler
NEEDLE = "目标句子"
LONG_CASES = {
    **{"window-%d" % k: (F(k) + NEEDLE + F(20), [NEEDLE], 0)
       for k in (126, 127, 128, 129, 130, 300)},
    **{"window-after-start-%d" % k: (F(5 + k) + NEEDLE + F(3), [F(5), NEEDLE], 0)
       for k in (127, 128, 129)},
    "one-char-far": (F(300) + "甲" + F(10), ["甲"], 0),
    "two-chars-far": (F(300) + "甲乙" + F(10), ["甲乙"], 0),
    "one-char-only-before": ("甲" + F(300), ["甲", "甲"], 1),
    "two-chars-only-before": ("甲乙" + F(300) + "乙甲", ["甲乙", "甲乙"], 1),
    "only-before-start": (NEEDLE + F(300), [NEEDLE, NEEDLE], 1),
    "repeats-far-apart": (NEEDLE + F(300) + NEEDLE + F(300) + NEEDLE, [NEEDLE] * 4, 1),
    "at-the-very-end": (F(300) + "尾巴句", ["尾巴句"], 0),
    "one-past-the-end": (F(300) + "尾巴句", ["尾巴句。"], 1),
    "start-near-the-end": (F(300) + "尾巴", [F(300) + "尾", "巴", "巴尾", "巴"], 2),
    "longer-than-the-rest": (F(300) + "尾巴", [F(299), "尾巴句"], 1),
    "run-of-one-char": ("a" * 400 + "b", ["a" * 40 + "b", "a"], 1),
    "crowded-groups": ("aaab" * 200 + "aaaaa", ["aaaaa", "aaab"], 1),
    "long-partial-matches": (("a" * 60 + "c") * 10 + "a" * 61, ["a" * 61, "a" * 60 + "c"], 1),
    "periodic": ("ab" * 400 + "abc", ["ba" * 30 + "bc", "ab"], 1),
    "stripped-far": (F(200) + NEEDLE, [" " + NEEDLE + "\u3000"], 0),
    "capitals-exact-and-loose": (F(200) + "ABCdef" + F(200) + "ABCdef", ["ABCdef", "abcdef"], 0),
    "full-width-marks": (F(200) + "你好，世界。" + F(200) + "你好，世界。",
                         ["你好，世界", "你好,世界."], 0),
    "no-case-free-group": (F(200) + "ΣΟΦΙΑ ΚΑΙ ΣΟΦΙΑ", ["ΣΟΦΙΑ", "σοφια"], 0),
    "mixed-case-free-group": (F(200) + "你好Σ世界很好" + F(9) + "好Σ世",
                              ["你好Σ世界很好", "好Σ世"], 0),
    "final-sigma": (F(200) + "ΟΔΟΣ ΟΔΟΣ", ["οδοσ", "οδος", "ΟΔΟΣ"], 1),
    # Lower-casing "İ" adds a character: the text and its normalised form
    # no longer line up, and normalised positions are used as they are.
    "lower-case-grows-exact": ("İ" * 3 + F(200) + NEEDLE, [NEEDLE], 0),
    "lower-case-grows-loose": ("İ" + F(200) + "Hello，World。" + F(5),
                               ["hello,world.", "hello"], 1),
    "lower-case-grows-then-exact": ("İ" + F(200) + "Hello，World。" + F(200) + "ab",
                                    ["hello,world.", "ab", F(3)], 1),
}


@pytest.mark.parametrize("case", LONG_CASES.values(), ids=LONG_CASES.keys())
def test_long_text_search_matches_plain_python(drevant, case):
    text, sentence_texts, misses = case
    content = sum(1 for c in text if reference_repair.re.match(r"[\u4e00-\u9fffA-Za-z0-9]", c))
    sentences = [{"text": t, **SENT, "timestamp": [[-1, -1]] * len(t)} for t in sentence_texts]
    for ts in (pairs(len(text)), pairs(content)):
        make = lambda: copy.deepcopy(item(text, ts, *sentences))  # noqa: E731
        _, messages, err = same_as_reference(drevant, make)
        assert err is None
        assert sum(m.startswith("Could not find") for m in messages) == misses


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_items(st.text(chars, min_size=140, max_size=400)))
def test_long_random_items_match_plain_python(drevant, it):
    assert run_module(drevant, copy.deepcopy(it)) == run_reference(copy.deepcopy(it))


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_items(st.text(st.sampled_from("aab，"), min_size=140, max_size=500)))
def test_long_repetitive_items_match_plain_python(drevant, it):
    assert run_module(drevant, copy.deepcopy(it)) == run_reference(copy.deepcopy(it))


def long_item(seed):
    """25-character sentences 200 characters apart in a text whose commas the
    seed places; one sentence in four is the end of the one before (not
    found), so the next is found far after the search start."""
    text = "".join(chr(0x4E00 + (seed * 7919 + i * 31) % 20000) if i % (7 + seed) else "，"
                   for i in range(6000))
    texts = [text[a:a + 25] if k % 4 or a < 225 else text[a - 220:a - 205]
             for k, a in enumerate(range(0, 5800, 225))]
    content = sum(1 for c in text if c != "，")
    return item(text, pairs(content - 3),
                *({"text": t, **SENT, "timestamp": [[-1, -1]] * 3} for t in texts))


def test_repair_called_back_during_a_repair(drevant):
    """A repair run by the logger in the middle of another gets its own
    working memory; both come out as plain Python has them."""
    inner_results = []

    def hook(_outer):
        if len(inner_results) < 5:
            inner = long_item(len(inner_results) + 1)
            saved = drevant.logger
            drevant.logger = Recorder()
            try:
                fix(drevant)(inner)
            finally:
                drevant.logger = saved
            inner_results.append(inner)

    outer, _, err = run_module(drevant, long_item(0), hook)
    assert err is None and len(inner_results) == 5
    inner_results.clear()
    assert (outer, err) == run_reference(long_item(0), hook)[::2]
    for k, inner in enumerate(inner_results[:5]):
        assert (repr(inner), sharing(inner)) == run_reference(long_item(k + 1))[0]


def test_repairs_on_several_threads(drevant):
    """Threads switching inside their repairs (at every log message) keep
    their own working memory."""
    import threading
    import time

    class Yielding:
        def debug(self, msg):
            time.sleep(0)

    saved = drevant.logger
    drevant.logger = Yielding()
    results = {}
    try:
        def work(k):
            it = long_item(k)
            for _ in range(3):
                fix(drevant)(it)
            results[k] = repr(it)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        drevant.logger = saved
    for k in range(4):
        it = long_item(k)
        for _ in range(3):
            reference_repair.fix_sentence_timestamps(it, Recorder())
        assert results[k] == repr(it)


def test_blocks_lowered_without_python_are_caseless():
    """The repair lower-cases these blocks itself (ASCII capitals only); they
    must have no other lower-case mapping on this Python."""
    ranges = [(0x2000, 0x206F), (0x3000, 0x9FFF), (0xFF00, 0xFF20), (0xFF3B, 0xFF40),
              (0xFF5B, 0xFFEF)]
    for lo, hi in ranges:
        for c in range(lo, hi + 1):
            assert chr(c).lower() == chr(c), hex(c)
