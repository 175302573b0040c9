// Python side of the streaming recognizer's audio handling: the chunk
// normalisation and the silence gate on NumPy arrays, with the sample
// conversion itself done by the kernel of audio_kernel.h.
//
// Exact ndarrays of native int16, float32 or float64 samples take the fast
// path, read and made through NumPy's C API, while the module's `np` is the
// NumPy imported at exec time; everything else goes through the module's `np`
// step by step, as the Python recipe does:
//   int16    audio.astype(np.float64) * 2**-15
//   float32  audio.astype(np.float64)
//   float64  np.clip(audio, -1.0, 1.0)
//   other    audio.astype(np.float64)
#pragma once

#include "core/ref.h"

namespace drevant::audio_py {

// The exec step of the audio side, after the imports: picks the audio
// kernel's loops and remembers the NumPy module imported at exec time, for
// the fast path. The loops are the best set the processor has, unless the
// environment variable DREVANT_AUDIO_LOOPS names a set, "baseline" or "avx2"
// (for the benchmarks and the tests); then that set runs, and the module's
// logger gets "Audio kernel loops: <set>" at debug level. False with an
// exception set for an error that must stop the import (ImportError for a
// set the variable names that is unknown, or that the processor lacks);
// without NumPy's C API the fast path just stays off.
bool exec(PyObject *globals);

// _normalize_audio(audio): a new float64 array of audio's shape, laid out as
// NumPy's recipe lays out its result.
Ref normalize(PyObject *globals, PyObject *audio);

// Steps 2 to 4 of ParaformerStreamASR.generate (stream_asr.cpp), the chunk
// it hands to the engine: `self._normalize_audio(audio)`, flattened when it
// has more than one dimension, then the silence gate for a chunk that is not
// final. The caller passes what `self._normalize_audio` found: the module's
// own function, as the module namespace its body runs in (`own_globals`),
// whose body then runs here directly; or else anything else, in `other`
// (`own_globals` null), called as it is. 1 with the chunk in `chunk`, 0 when
// the gate drops it, -1 on error.
int prepare_chunk(PyObject *globals, PyObject *own_globals, PyObject *other, PyObject *audio,
                  bool is_final, Ref &chunk);

}  // namespace drevant::audio_py
