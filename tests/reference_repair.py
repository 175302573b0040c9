"""A plain-Python version of the sentence timestamp repair, written the way
a host developer would write it. The tests use it as the yardstick for the
module's `ParaformerOfflineASR._fix_sentence_timestamps`, and the benchmarks
as its plain-Python baseline."""
import bisect
import re

_FOLDS = (
    ("\u3002", "."), ("\uff0c", ","), ("\u3001", ","), ("\uff1f", "?"), ("\uff01", "!"),
    ("\uff1a", ":"), ("\uff1b", ";"), ("\u201c", '"'), ("\u201d", '"'), ("\u2018", "'"),
    ("\u2019", "'"), ("\uff08", "("), ("\uff09", ")"), ("\u3010", "["), ("\u3011", "]"),
)


def _own_storage(seq):
    """The elements a list or tuple (or a subclass) holds, read past any
    overridden __iter__, __len__ or __getitem__."""
    if issubclass(type(seq), list):
        return list.__getitem__(seq, slice(None))
    if issubclass(type(seq), tuple):
        return tuple.__getitem__(seq, slice(None))
    return ()


def fix_sentence_timestamps(result_item, logger):
    if type(result_item) is not dict:
        raise TypeError("result_item must be dict")
    text = result_item.get("text", "")
    word_timestamps = result_item.get("timestamp")
    sentence_info = result_item.get("sentence_info")
    if not text or not word_timestamps or not sentence_info:
        return None

    # Never written: the word-level value and what its storage holds now.
    held = _own_storage(word_timestamps)
    protected = {id(word_timestamps)} | {id(x) for x in held}

    text_chars = list(text)
    char_to_ts_idx = {}

    def _is_content_char(ch):
        return bool(re.match(r"[\u4e00-\u9fffA-Za-z0-9]", ch))

    def _is_ascii_letter(ch):
        return bool(re.match(r"[A-Za-z]", ch))

    def _word_goes_on_from(i):
        """The position of the mapped ASCII letter whose word the ASCII letter
        at i goes on: the one right before it, or the one before an apostrophe
        right before it; None when i starts a word."""
        j = i - 1
        if j >= 1 and text_chars[j] == "'":
            j -= 1
        if j >= 0 and j in char_to_ts_idx and _is_ascii_letter(text_chars[j]):
            return j
        return None

    if len(text_chars) == len(word_timestamps):
        for i in range(len(text_chars)):
            char_to_ts_idx[i] = i
    else:
        # The engine gives an English word one entry, however many letters
        # it has; each CJK character and each digit has its own.
        ts_idx = 0
        for i, ch in enumerate(text_chars):
            if _is_content_char(ch):
                prev = _word_goes_on_from(i) if _is_ascii_letter(ch) else None
                if prev is not None:
                    char_to_ts_idx[i] = char_to_ts_idx[prev]
                elif ts_idx < len(word_timestamps):
                    char_to_ts_idx[i] = ts_idx
                    ts_idx += 1
        if ts_idx != len(word_timestamps):
            logger.debug("Mapped " + str(ts_idx) + " content chars but timestamp has "
                         + str(len(word_timestamps))
                         + " entries, proceeding with best-effort alignment")

    def _get_ts_ms(ts_index, field=0):
        if ts_index < 0 or ts_index >= len(word_timestamps):
            return None
        ts = word_timestamps[ts_index]
        if isinstance(ts, (list, tuple)) and len(ts) > field:
            return ts[field]
        return None

    def _normalize_for_match(s):
        for old, new in _FOLDS:
            s = s.replace(old, new)
        return s.lower()

    normalized_text_chars = list(_normalize_for_match(text))
    compact_positions = compact_text = None

    search_start = 0
    for sent in sentence_info:
        sent_text = sent.get("text", "")
        if not sent_text:
            continue
        found = False
        pos = -1
        matched_len = 0

        sent_chars = list(sent_text)
        for p in range(search_start, len(text_chars) - len(sent_chars) + 1):
            if text_chars[p:p + len(sent_chars)] == sent_chars:
                pos, matched_len, found = p, len(sent_chars), True
                break

        if not found:
            sent_text_stripped = sent_text.strip()
            if sent_text_stripped:
                stripped_chars = list(sent_text_stripped)
                for p in range(search_start, len(text_chars) - len(stripped_chars) + 1):
                    if text_chars[p:p + len(stripped_chars)] == stripped_chars:
                        pos, matched_len, found = p, len(sent_text_stripped), True
                        break

        if not found:
            sent_text_stripped = sent_text.strip()
            if sent_text_stripped:
                normalized_sent = _normalize_for_match(sent_text_stripped)
                normalized_sent_chars = list(normalized_sent)
                n = len(normalized_sent_chars)
                for p in range(search_start, len(normalized_text_chars) - n + 1):
                    if normalized_text_chars[p:p + n] == normalized_sent_chars:
                        pos, matched_len, found = p, n, True
                        break

                # The engine spaces English words apart in sentence texts
                # where the item's text may not: compare without white space.
                if not found:
                    if compact_positions is None:
                        compact_positions = [i for i, c in enumerate(normalized_text_chars)
                                             if not c.isspace()]
                        compact_text = [normalized_text_chars[i] for i in compact_positions]
                    compact_sent = [c for c in normalized_sent_chars if not c.isspace()]
                    n = len(compact_sent)
                    first = bisect.bisect_left(compact_positions, search_start)
                    for q in range(first, len(compact_text) - n + 1) if n else ():
                        if compact_text[q:q + n] == compact_sent:
                            pos = compact_positions[q]
                            matched_len = compact_positions[q + n - 1] - pos + 1
                            found = True
                            break

        if found:
            first_ts_idx = None
            last_ts_idx = None
            for ci in range(pos, pos + matched_len):
                if ci in char_to_ts_idx:
                    if first_ts_idx is None:
                        first_ts_idx = char_to_ts_idx[ci]
                    last_ts_idx = char_to_ts_idx[ci]
            if first_ts_idx is not None:
                start_ms = _get_ts_ms(first_ts_idx, 0)
                if start_ms is not None:
                    sent["start"] = start_ms
            if last_ts_idx is not None:
                end_ms = _get_ts_ms(last_ts_idx, 1)
                if end_ms is not None:
                    sent["end"] = end_ms

            sent_timestamp = sent.get("timestamp")
            if sent_timestamp and isinstance(sent_timestamp, list):
                target = [sent_timestamp]

                def writable(k, word_ts):
                    """word_ts, or its copy at position k when it is protected."""
                    if id(word_ts) not in protected:
                        return word_ts
                    if id(target[0]) in protected:
                        target[0] = list.__getitem__(target[0], slice(None))
                        sent["timestamp"] = target[0]
                    copy = list.__getitem__(word_ts, slice(None))
                    target[0][k] = copy
                    return copy

                for k, word_ts in enumerate(sent_timestamp):
                    if k >= matched_len:
                        continue
                    global_ci = pos + k
                    if global_ci not in char_to_ts_idx:
                        continue
                    mapped_idx = char_to_ts_idx[global_ci]
                    if isinstance(word_ts, (list, tuple)):
                        start_ms = _get_ts_ms(mapped_idx, 0)
                        end_ms = _get_ts_ms(mapped_idx, 1)
                        # Only a list that has the element gets it replaced.
                        if (start_ms is not None and isinstance(word_ts, list)
                                and len(word_ts) >= 1):
                            word_ts = writable(k, word_ts)
                            word_ts[0] = start_ms
                        if (end_ms is not None and isinstance(word_ts, list)
                                and len(word_ts) >= 2):
                            word_ts = writable(k, word_ts)
                            word_ts[1] = end_ms
            search_start = pos + matched_len
        else:
            logger.debug("Could not find sentence '" + str(sent_text)
                         + "' in global text for timestamp fix")
            search_start = min(search_start + len(sent_text.strip()), len(text_chars))
    return None
