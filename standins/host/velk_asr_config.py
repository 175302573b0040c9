"""Configuration constants of the reference host application."""


class ModelType:
    PARAFORMER_FUNASR = "paraformer_funasr"
    WHISPER = "whisper"
