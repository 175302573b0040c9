"""Audio helpers of the reference host application."""
import numpy as np


def normalize_audio(audio):
    """Bring audio to float32 samples in [-1, 1]."""
    a = np.asarray(audio)
    if a.dtype == np.int16:
        return a.astype(np.float32) / 32768.0
    a = a.astype(np.float32)
    peak = float(np.max(np.abs(a))) if a.size else 0.0
    return a / peak if peak > 1.0 else a
