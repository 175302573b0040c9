"""FunASR-based ASR implementation."""

import re as re
import threading as threading
from typing import Any as Any, Dict as Dict, List as List, Optional as Optional

import numpy as np
from funasr import AutoModel as AutoModel  # type: ignore[import-untyped, import-not-found, unused-ignore]

from models.base_asr import BaseASR as BaseASR  # type: ignore[import-untyped, import-not-found, unused-ignore]
from utils.audio import normalize_audio as normalize_audio  # type: ignore[import-untyped, import-not-found, unused-ignore]
from velk_asr_config import ModelType as ModelType  # type: ignore[import-untyped, import-not-found, unused-ignore]
from velk_asr_log import logger as logger  # type: ignore[import-untyped, import-not-found, unused-ignore]

class ParaformerStreamASR(BaseASR):  # type: ignore[misc, unused-ignore]
    """FunASR streaming ASR model."""

    _model_cache: Dict[str, AutoModel]
    _model_cache_lock: threading.Lock
    chunk_size: List[int]
    encoder_chunk_look_back: int
    decoder_chunk_look_back: int
    hotwords: List[str]
    language: str
    disable_update: bool
    model_path: str
    cache: Dict[str, Any]
    model: Optional[AutoModel]

    def __init__(
        self,
        model: str = "paraformer-zh-streaming",
        model_path: str = "",
        revision: str = "v2.0.4",
        device: str = "cpu",
        chunk_size: List[int] = [0, 10, 5],
        encoder_chunk_look_back: int = 4,
        decoder_chunk_look_back: int = 1,
        hotwords: str = "",
        language: str = "",
        disable_update: bool = True,
    ) -> None: ...
    @classmethod
    def _get_or_create_model(
        cls, model_name: str = "", revision: str = "", device: str = "", model_path: str = ""
    ) -> Optional[AutoModel]: ...
    def load(self) -> None: ...
    def _normalize_audio(self, audio: np.ndarray) -> np.ndarray: ...
    def generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def stream_generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def transcribe(self, audio: np.ndarray, is_final: bool = False, language: str = "zh") -> str: ...
    def reset(self) -> None: ...
    @property
    def is_loaded(self) -> bool: ...

class ParaformerOfflineASR(BaseASR):  # type: ignore[misc, unused-ignore]
    """FunASR offline ASR model."""

    _model_cache: Dict[str, AutoModel]
    _model_cache_lock: threading.Lock
    model_path: str
    spk_model: str
    spk_model_path: str
    spk_revision: str
    language: str
    enable_spk: bool
    vad_model: str
    vad_model_path: str
    vad_revision: str
    punc_model: str
    punc_model_path: str
    punc_revision: str
    _current_cache_key: Optional[str]
    model: Optional[AutoModel]

    def __init__(
        self,
        model_type: str = ...,
        model: str = "paraformer-zh",
        model_path: str = "",
        revision: str = "v2.0.4",
        device: str = "cpu",
        language: str = "",
        spk_model: str = "",
        spk_model_path: str = "",
        spk_revision: str = "v2.0.4",
        enable_spk: bool = False,
        vad_model: str = "",
        vad_model_path: str = "",
        vad_revision: str = "v2.0.4",
        punc_model: str = "",
        punc_model_path: str = "",
        punc_revision: str = "v2.0.4",
    ) -> None: ...
    @staticmethod
    def _fix_sentence_timestamps(result_item: Dict[str, Any]) -> None: ...
    @classmethod
    def _get_or_create_model(
        cls,
        model_name: str = "",
        revision: str = "",
        device: str = "",
        spk_model: str = "",
        spk_revision: str = "",
        vad_model: str = "",
        vad_revision: str = "",
        punc_model: str = "",
        punc_revision: str = "",
        model_path: str = "",
        spk_model_path: str = "",
        vad_model_path: str = "",
        punc_model_path: str = "",
    ) -> Optional[AutoModel]: ...
    def _get_cache_key(self) -> str: ...
    def load(self) -> None: ...
    def transcribe(self, audio: np.ndarray, is_final: bool = False, language: str = "zh") -> str: ...
    def generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def stream_generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]: ...
    def reset(self) -> None: ...

class PunctuationModel:
    """FunASR punctuation model for post-processing."""

    _model_cache: Dict[str, AutoModel]
    _cache_lock: threading.Lock
    model_name: str
    revision: str
    device: str
    model: Optional[AutoModel]

    def __init__(
        self,
        model: str = "iic/punc_ct-transformer_zh-cn-common-vad_realtime-vocab272727",
        revision: str = "v2.0.4",
        device: str = "cpu",
    ) -> None: ...
    def load(self) -> None: ...
    def generate(self, text: str, language: str = "zh") -> str: ...

def set_engine_threads(enabled: bool) -> None:
    """Run every call into an engine model on that model's own engine thread (True), or on the caller's thread (False, the default)."""

def get_engine_threads() -> bool:
    """Whether calls into engine models run on the models' own engine threads."""
