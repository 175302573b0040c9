"""Plain-Python yardsticks for the benchmarks: the same steps as the module's
hot paths, written the way a host developer would write them with NumPy.
Used only to measure against; never imported by the module or the tests."""
import re

import numpy as np


def normalize_with_peak(audio):
    """The streaming recognizer's normalisation followed by the silence gate's peak."""
    if audio.dtype == np.int16:
        x = audio.astype(np.float64) * (2 ** -15)
    elif audio.dtype == np.float32:
        x = audio.astype(np.float64)
    elif audio.dtype == np.float64:
        x = np.clip(audio, -1.0, 1.0)
    else:
        x = audio.astype(np.float64)
    if x.ndim > 1:
        x = x.flatten()
    peak = np.max(np.abs(x)) if x.size else 0.0
    return x, peak


class StreamASR:
    """The streaming recognizer's generate() in plain Python."""

    def __init__(self, model, logger):
        self.model = model
        self.logger = logger
        self.cache = {}
        self.chunk_size = [0, 10, 5]
        self.encoder_chunk_look_back = 4
        self.decoder_chunk_look_back = 1
        self.hotwords = []
        self.language = ""

    def _normalize_audio(self, audio):
        if audio.dtype == np.int16:
            return audio.astype(np.float64) * (2 ** -15)
        if audio.dtype == np.float32:
            return audio.astype(np.float64)
        if audio.dtype == np.float64:
            return np.clip(audio, -1.0, 1.0)
        return audio.astype(np.float64)

    def generate(self, audio, is_final=False, language="zh"):
        if not isinstance(language, str):
            raise TypeError("language must be str")
        is_final = bool(is_final)
        if self.model is None:
            self.load()
        if self.model is None:
            self.logger.error("FunASR streaming model is not loaded")
            return []
        audio = self._normalize_audio(audio)
        if audio.ndim > 1:
            audio = audio.flatten()
        if not is_final:
            peak = np.max(np.abs(audio)) if audio.size else 0.0
            if peak < 0.01:
                return []
        if self.cache is None:
            self.cache = {}
        try:
            result = self.model.generate(
                input=audio, cache=self.cache, is_final=is_final, chunk_size=self.chunk_size,
                encoder_chunk_look_back=self.encoder_chunk_look_back,
                decoder_chunk_look_back=self.decoder_chunk_look_back,
                hotword=self.hotwords if self.hotwords else "",
                language=language if language else self.language, sentence_timestamp=True)
            if not result:
                return []
            if type(result) is not list:
                raise TypeError("must return list")
            return result
        except Exception as e:
            self.logger.error(f"Error generating transcription: {e}")
            raise RuntimeError(f"FunASR识别失败: {e}") from e


def fix_sentence_timestamps(result_item, logger):
    """The sentence timestamp repair as a plain left-to-right scan."""
    if type(result_item) is not dict:
        raise TypeError("result_item must be dict")
    text = result_item.get("text", "")
    word_timestamps = result_item.get("timestamp", None)
    sentence_info = result_item.get("sentence_info", None)
    if not text or not word_timestamps or not sentence_info:
        return None

    def _is_content_char(ch):
        return bool(re.match(r"[\u4e00-\u9fffA-Za-z0-9]", ch))

    def _get_ts_ms(ts_index, field=0):
        if ts_index < 0 or ts_index >= len(word_timestamps):
            return None
        ts = word_timestamps[ts_index]
        if isinstance(ts, (list, tuple)) and len(ts) > field:
            return ts[field]
        return None

    def _normalize_for_match(s):
        for a, b in (("。", "."), ("，", ","), ("、", ","), ("？", "?"), ("！", "!"),
                     ("：", ":"), ("；", ";"), ("“", '"'), ("”", '"'), ("‘", "'"),
                     ("’", "'"), ("（", "("), ("）", ")"), ("【", "["), ("】", "]")):
            s = s.replace(a, b)
        return s.lower()

    text_chars = list(text)
    char_to_ts_idx = {}
    if len(text_chars) == len(word_timestamps):
        for i in range(len(text_chars)):
            char_to_ts_idx[i] = i
    else:
        ts_idx = 0
        for i, ch in enumerate(text_chars):
            if _is_content_char(ch) and ts_idx < len(word_timestamps):
                char_to_ts_idx[i] = ts_idx
                ts_idx += 1
        if ts_idx != len(word_timestamps):
            logger.debug(f"Mapped {ts_idx} content chars but timestamp has "
                         f"{len(word_timestamps)} entries, proceeding with best-effort alignment")
    normalized_text_chars = list(_normalize_for_match(text))

    def find(hay, needle, start):
        n = len(needle)
        for p in range(start, len(hay) - n + 1):
            if hay[p:p + n] == needle:
                return p
        return -1

    search_start = 0
    for sent in sentence_info:
        sent_text = sent.get("text", "")
        if not sent_text:
            continue
        pos, matched_len = -1, 0
        sent_chars = list(sent_text)
        p = find(text_chars, sent_chars, search_start)
        if p >= 0:
            pos, matched_len = p, len(sent_chars)
        else:
            stripped = sent_text.strip()
            if stripped:
                p = find(text_chars, list(stripped), search_start)
                if p >= 0:
                    pos, matched_len = p, len(stripped)
            if pos < 0 and stripped:
                norm = list(_normalize_for_match(stripped))
                p = find(normalized_text_chars, norm, search_start)
                if p >= 0:
                    pos, matched_len = p, len(norm)
        if pos >= 0:
            first = last = None
            for ci in range(pos, pos + matched_len):
                if ci in char_to_ts_idx:
                    if first is None:
                        first = char_to_ts_idx[ci]
                    last = char_to_ts_idx[ci]
            if first is not None:
                start_ms = _get_ts_ms(first, 0)
                if start_ms is not None:
                    sent["start"] = start_ms
            if last is not None:
                end_ms = _get_ts_ms(last, 1)
                if end_ms is not None:
                    sent["end"] = end_ms
            sent_ts = sent.get("timestamp")
            if sent_ts and isinstance(sent_ts, list):
                for k, word_ts in enumerate(sent_ts):
                    if k >= matched_len:
                        continue
                    gci = pos + k
                    if gci not in char_to_ts_idx:
                        continue
                    idx = char_to_ts_idx[gci]
                    if isinstance(word_ts, list):
                        s0, s1 = _get_ts_ms(idx, 0), _get_ts_ms(idx, 1)
                        if s0 is not None and len(word_ts) >= 1:
                            word_ts[0] = s0
                        if s1 is not None and len(word_ts) >= 2:
                            word_ts[1] = s1
            search_start = pos + matched_len
        else:
            logger.debug(f"Could not find sentence '{sent_text}' in global text for timestamp fix")
            search_start = min(search_start + len(sent_text.strip()), len(text_chars))
    return None


class OfflineASR:
    """The offline recognizer's generate() in plain Python (loaded, unchanged configuration)."""

    def __init__(self, model, logger, normalize_audio, enable_spk=True):
        self.model = model
        self.logger = logger
        self.normalize_audio = normalize_audio
        self.enable_spk = enable_spk
        self.model_path = self.spk_model_path = self.vad_model_path = self.punc_model_path = ""
        self.model_name, self.revision, self.device = "paraformer-zh", "v2.0.4", "cpu"
        self.spk_model, self.spk_revision = "cam++", "v2.0.2"
        self.vad_model, self.punc_model = "fsmn-vad", "ct-punc"
        self._current_cache_key = self._get_cache_key()

    def _get_cache_key(self):
        m = self.model_path if self.model_path else self.model_name
        s = self.spk_model_path if self.spk_model_path else self.spk_model
        v = self.vad_model_path if self.vad_model_path else self.vad_model
        p = self.punc_model_path if self.punc_model_path else self.punc_model
        return f"{m}_{self.revision}_{self.device}_{s}_{self.spk_revision}_{v}_{p}_ts"

    def generate(self, audio, is_final=False, language="zh"):
        if not isinstance(language, str):
            raise TypeError("language must be str")
        expected_key = self._get_cache_key()
        if self.model is None or self._current_cache_key != expected_key:
            self.load()
        if self.model is None:
            return []
        try:
            audio = self.normalize_audio(audio)
            kwargs = {"input": audio, "is_final": True}
            if self.enable_spk:
                kwargs["sentence_timestamp"] = True
            else:
                kwargs["return_raw_text"] = True
            if language:
                kwargs["language"] = language
            self.logger.info(f"Generating transcription with language: {language}")
            result = self.model.generate(**kwargs)
            if not result:
                return []
            if isinstance(result, list) and len(result) > 0:
                for item in result:
                    fix_sentence_timestamps(item, self.logger)
            if self.enable_spk and isinstance(result, list) and len(result) > 0:
                for item in result:
                    sentence_info = item.get("sentence_info")
                    if sentence_info:
                        spk_list = [{"spk": s.get("spk", 0), "text": s.get("text", ""),
                                     "start": s.get("start", 0), "end": s.get("end", 0)}
                                    for s in sentence_info]
                        item["spk_list"] = spk_list
                        self.logger.info(f"Speaker segments detected: {len(spk_list)}")
                    elif "spk_list" in item:
                        self.logger.info(f"Speaker segments detected: {len(item['spk_list'])}")
            if type(result) is not list:
                raise TypeError("must return list")
            return result
        except Exception as e:
            self.logger.error(f"Error generating offline transcription: {e}")
            raise RuntimeError(f"FunASR离线识别失败: {e}") from e


class PunctuationModel:
    """The punctuation model's generate() in plain Python (loaded)."""

    MARKS = "。，！？,.!?;:;"

    def __init__(self, model, logger):
        self.model = model
        self.logger = logger

    def generate(self, text, language="zh"):
        if type(text) is not str:
            raise TypeError("text must be str")
        if type(language) is not str:
            raise TypeError("language must be str")
        if self.model is None:
            self.load()
        if not text:
            return text
        try:
            text_len = len(text)
            if text_len < 10:
                punc_threshold = 0.1
            elif text_len < 20:
                punc_threshold = 0.2
            elif text_len < 30:
                punc_threshold = 0.3
            else:
                punc_threshold = 0.5
            if self.model is None:
                self.logger.error("Punctuation model is not loaded")
                return text
            result = self.model.generate(input=text, punc_threshold=punc_threshold)
            if not result or len(result) == 0:
                return text
            text_with_punc = result[0].get("text", text)
            if text_with_punc == text and text_len > 0:
                if not any(p in text for p in self.MARKS):
                    text_with_punc = text + "。"
            if text_with_punc is not None and type(text_with_punc) is not str:
                raise TypeError("must return str")
            return text_with_punc
        except Exception as e:
            self.logger.error(f"Error adding punctuation: {e}")
            return text
