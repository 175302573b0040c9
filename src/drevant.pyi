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

    #: prefix stream, header stream_asr.h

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
    ) -> None:  #: super, unannotated
        """Initialize FunASR streaming ASR.

        Args:
            model: Model name
            model_path: Local model path (if empty, uses model name to download from ModelScope)
            revision: Model revision
            device: Device to use
            chunk_size: Chunk size for streaming
            encoder_chunk_look_back: Encoder look back chunks
            decoder_chunk_look_back: Decoder look back chunks
            hotwords: Hotwords for recognition
            language: Language for recognition
            disable_update: Disable model update check
        """
    @classmethod
    def _get_or_create_model(
        cls, model_name: str = "", revision: str = "", device: str = "", model_path: str = ""
    ) -> Optional[AutoModel]:
        """Get or create a cached model instance."""
    def load(self) -> None:  #: unannotated
        """Load the model (uses cached model)."""
    def _normalize_audio(self, audio: np.ndarray) -> np.ndarray:
        """Normalize audio to float64 [-1, 1]."""
    def generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]:
        """Generate transcription for audio chunk.

        Args:
            audio: Audio data as numpy array
            is_final: Whether this is the final chunk
            language: Language code for ASR
            
        Returns:
            List of transcription results
        """
    def stream_generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]:
        """Streaming transcription (alias for generate)."""
    def transcribe(self, audio: np.ndarray, is_final: bool = False, language: str = "zh") -> str:
        """Transcribe audio (offline mode).

        Args:
            audio: Audio data
            
        Returns:
            Transcribed text
        """
    def reset(self) -> None:  #: unannotated
        """Reset model state."""
    @property
    def is_loaded(self) -> bool: ...

class ParaformerOfflineASR(BaseASR):  # type: ignore[misc, unused-ignore]
    """FunASR offline ASR model."""

    #: prefix offline, header offline_asr.h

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
        model_type: str = ...,  #: c_default model_type=default_model_type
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
    ) -> None:  #: super, unannotated
        """Initialize FunASR offline ASR.

        Args:
            model: Model name
            model_path: Local model path (if empty, uses model name to download from ModelScope)
            revision: Model revision
            device: Device to use
            spk_model: Speaker diarization model name
            spk_model_path: Local speaker model path
            spk_revision: Speaker model revision
            enable_spk: Whether to enable speaker diarization
            vad_model: VAD model name
            vad_model_path: Local VAD model path
            vad_revision: VAD model revision
            punc_model: Punctuation model name
            punc_model_path: Local punctuation model path
            punc_revision: Punctuation model revision
        """
    @staticmethod
    def _fix_sentence_timestamps(result_item: Dict[str, Any]) -> None:
        """Fix sentence_info timestamps using the global word-level timestamp field.

        FunASR internally splits long audio via VAD and merges segment results.
        The top-level 'timestamp' (word-level) is correctly offset during merge,
        but 'sentence_info' start/end may not be. This function re-aligns
        sentence_info boundaries against the global word-level timestamps.

        Note: FunASR word-level timestamps usually skip punctuation marks,
        so text length and timestamp length may differ.
        """
        def _is_content_char(ch: str) -> bool: ...
        def _get_ts_ms(ts_index: int, field: int = 0) -> Any:
            """Safely get timestamp value. field: 0=start, 1=end."""
        def _normalize_for_match(s: str) -> str:
            """Normalize text for fuzzy matching: full-width punctuation to half-width, lower-case."""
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
    ) -> Optional[AutoModel]:
        """Get or create cached model."""
    def _get_cache_key(self) -> str:
        """Get cache key for current configuration."""
    def load(self) -> None:  #: unannotated
        """Load the model."""
    def transcribe(self, audio: np.ndarray, is_final: bool = False, language: str = "zh") -> str:
        """Transcribe audio (offline mode).

        Args:
            audio: Audio data
            is_final: Whether this is the final chunk
            language: Language code for ASR

        Returns:
            Transcribed text
        """
    def generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]:
        """Generate transcription.

        Args:
            audio: Complete audio data
            is_final: Whether this is the final chunk
            language: Language code for ASR

        Returns:
            List of transcription results with optional speaker info
        """
    def stream_generate(
        self, audio: np.ndarray, is_final: bool = False, language: str = "zh"
    ) -> List[Dict[str, Any]]:
        """Streaming transcription (not supported for offline model)."""
    def reset(self) -> None:  #: unannotated
        """Reset (no-op for offline model)."""

class PunctuationModel:
    """FunASR punctuation model for post-processing."""

    #: prefix punc, header punctuation.h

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
    ) -> None:  #: unannotated
        """Initialize punctuation model."""
    def load(self) -> None:  #: unannotated
        """Load the model."""
    def generate(self, text: str, language: str = "zh") -> str:
        """Add punctuation to text."""

def set_engine_threads(enabled: bool) -> None:  #: exact enabled
    """Run every call into an engine model on that model's own engine thread (True), or on the caller's thread (False, the default)."""

def get_engine_threads() -> bool:
    """Whether calls into engine models run on the models' own engine threads."""

def set_stream_batching(max_streams: int) -> None:  #: exact max_streams
    """Let a streaming model's engine thread run up to max_streams queued stream chunks as one pass (an int from 0 to 256; 0, the default, and 1 run every chunk alone; takes effect with engine threads on)."""

def get_stream_batching() -> int:
    """The most stream chunks one engine pass may run together (0 or 1: every chunk alone)."""
