// Audio sample normalisation kernel: plain C++, no Python headers.
//
// Converts an N-dimensional strided array of int16, float32 or float64
// samples into a strided float64 array of the same shape and, on request,
// reports the peak (largest absolute converted value).
//
// Conversion rules (bit-identical to the NumPy expressions named):
//   I16  double(x) * 2**-15              a.astype(np.float64) * 2**-15
//   F32  double(x), no scaling/clamping  a.astype(np.float64)
//   F64  x clamped to [-1, 1]            np.clip(a, -1.0, 1.0)
//        (NaN passes through with its bit pattern, -0.0 stays -0.0)
//
// Peak: np.max(np.abs(converted)) semantics: NaN if any converted value is
// NaN, otherwise the largest magnitude (so -0.0 counts as 0.0).  The peak of
// an empty array (any dimension of length 0) is 0.0.  The count of non-finite
// values: np.count_nonzero(~np.isfinite(converted)).
//
// peak_below answers `peak < threshold` for that peak without converting:
// it reads the source samples only and stops soon after the first one whose
// converted magnitude is not below the threshold (NaN is never below).
#pragma once

#include <cstddef>

namespace drevant::audio_kernel {

enum class Elem { I16, F32, F64 };

// Largest ndim accepted (NumPy's own limit).
inline constexpr int kMaxDims = 64;

// Converts src into dst and returns the peak if want_peak, else 0.0. With
// want_peak, the same pass also counts the converted values that are NaN or
// infinite into *non_finite when that is not null (int16 has none, a float64
// infinity is clamped to a finite value); without it, non_finite is unused.
//
// src points at the element with logical index (0, ..., 0); src_strides and
// dst_strides are byte strides (any sign, src strides may be 0); shape holds
// ndim lengths.  ndim == 0 converts one element.  Elements are native-endian
// and need not be aligned.  dst must not overlap src, and no two dst elements
// may share an address.  The arrays may be null when ndim == 0.
//
// Does not allocate and cannot fail on valid input.  An out-of-range ndim
// (< 0 or > kMaxDims), a negative length or an unknown elem writes nothing
// and returns NaN; callers are expected to have validated these already.
double convert(Elem elem, const char *src, const std::ptrdiff_t *src_strides, char *dst,
               const std::ptrdiff_t *dst_strides, const std::ptrdiff_t *shape, int ndim,
               bool want_peak, std::ptrdiff_t *non_finite = nullptr) noexcept;

// True exactly when convert(elem, src, src_strides, ...) would report a peak
// below threshold: for I16 every |x| * 2**-15 < threshold (so for 0.01 every
// |x| <= 327), for F32 every |double(x)| < threshold, for F64 every
// |clip(x)| < threshold; any NaN makes it false.  An empty array is below.
// Writes nothing and does not allocate.  threshold must lie in (0, 1]; any
// other threshold, and the invalid layouts convert refuses, give false.
bool peak_below(Elem elem, const char *src, const std::ptrdiff_t *src_strides,
                const std::ptrdiff_t *shape, int ndim, double threshold) noexcept;

// The instruction sets the contiguous loops are compiled for: the baseline
// (SSE2 on x86-64, scalar loops elsewhere) and AVX2 (x86 only).
enum class Isa { Baseline, Avx2 };

// Makes every later call use the loops of the best instruction set that the
// processor has, up to `most`, and returns it. Module exec calls it once,
// before any conversion (the kernel check calls it to try each set); until
// then the baseline loops run. Both sets give bit-identical results.
Isa use_loops(Isa most = Isa::Avx2) noexcept;

}  // namespace drevant::audio_kernel
