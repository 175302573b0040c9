"""Plain-Python yardsticks for the benchmarks: the same steps as the module's
hot paths, written the way a host developer would write them with NumPy.
Used only to measure against; never imported by the module or the tests.
The sentence timestamp repair is the tests' plain-Python version
(tests/reference_repair.py)."""
import os
import sys
import threading

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))

from reference_repair import fix_sentence_timestamps  # noqa: E402

# One re-entrant lock per engine model while calls use it, as the module
# keeps them: made by the first caller, dropped when the last one leaves.
_engine_locks = {}
_engine_locks_guard = threading.Lock()


def engine_generate(model, **kwargs):
    """model.generate(**kwargs) with the model's lock held."""
    key = id(model)
    with _engine_locks_guard:
        entry = _engine_locks.get(key)
        if entry is None:
            entry = _engine_locks[key] = [threading.RLock(), 0]
        entry[1] += 1
    try:
        with entry[0]:
            return model.generate(**kwargs)
    finally:
        with _engine_locks_guard:
            entry[1] -= 1
            if entry[1] == 0:
                del _engine_locks[key]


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
            result = engine_generate(
                self.model, input=audio, cache=self.cache, is_final=is_final, chunk_size=self.chunk_size,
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
            result = engine_generate(self.model, **kwargs)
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
            result = engine_generate(self.model, input=text, punc_threshold=punc_threshold)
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
