// The audio kernel's loops compiled for AVX2 (see audio_kernel_loops.h): the
// build compiles this unit, and only this one, for AVX2
// (cmake/audio_kernel.cmake); audio_kernel.cpp takes its table when the
// processor has AVX2.
#define DREVANT_KERNEL_ISA avx2
#include "audio/audio_kernel_loops.h"

#if DREVANT_KERNEL_X86

#ifndef __AVX2__
#error "audio_kernel_avx2.cpp is compiled for AVX2 (-mavx2, cmake/audio_kernel.cmake)"
#endif

namespace drevant::audio_kernel {
namespace avx2 {

// 32-byte registers.
struct Avx2 {
    using F64 = __m256d;
    using F32 = __m256;
    using I16 = __m256i;
    static constexpr ptrdiff_t kBytes = 32;

    DREVANT_INLINE I16 load_i16(const char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    DREVANT_INLINE F32 load_f32(const char *p) {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
    }
    DREVANT_INLINE F64 load_f64(const char *p) {
        return _mm256_loadu_pd(reinterpret_cast<const double *>(p));
    }
    DREVANT_INLINE void store_i16(char *p, I16 v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    DREVANT_INLINE void store_f32(char *p, F32 v) {
        _mm256_storeu_ps(reinterpret_cast<float *>(p), v);
    }
    DREVANT_INLINE void store_f64(char *p, F64 v) {
        _mm256_storeu_pd(reinterpret_cast<double *>(p), v);
    }

    DREVANT_INLINE I16 set_i16(int x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    DREVANT_INLINE F32 set_f32(float x) { return _mm256_set1_ps(x); }
    DREVANT_INLINE F64 set_f64(double x) { return _mm256_set1_pd(x); }
    DREVANT_INLINE I16 zero_i16() { return _mm256_setzero_si256(); }
    DREVANT_INLINE F32 zero_f32() { return _mm256_setzero_ps(); }
    DREVANT_INLINE F64 zero_f64() { return _mm256_setzero_pd(); }

    DREVANT_INLINE I16 min_i16(I16 a, I16 b) { return _mm256_min_epi16(a, b); }
    DREVANT_INLINE I16 max_i16(I16 a, I16 b) { return _mm256_max_epi16(a, b); }
    DREVANT_INLINE I16 gt_i16(I16 a, I16 b) { return _mm256_cmpgt_epi16(a, b); }
    DREVANT_INLINE I16 or_i16(I16 a, I16 b) { return _mm256_or_si256(a, b); }
    DREVANT_INLINE bool any_i16(I16 m) { return _mm256_movemask_epi8(m) != 0; }

    DREVANT_INLINE F32 abs_f32(F32 v) {
        return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    }
    DREVANT_INLINE F32 max_f32(F32 a, F32 b) { return _mm256_max_ps(a, b); }
    DREVANT_INLINE F32 unord_f32(F32 a, F32 b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    DREVANT_INLINE F32 nlt_f32(F32 a, F32 b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    DREVANT_INLINE F32 or_f32(F32 a, F32 b) { return _mm256_or_ps(a, b); }
    DREVANT_INLINE bool any_f32(F32 m) { return _mm256_movemask_ps(m) != 0; }

    DREVANT_INLINE F64 abs_f64(F64 v) {
        return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
    }
    DREVANT_INLINE F64 mul_f64(F64 a, F64 b) { return _mm256_mul_pd(a, b); }
    DREVANT_INLINE F64 min_f64(F64 a, F64 b) { return _mm256_min_pd(a, b); }
    DREVANT_INLINE F64 max_f64(F64 a, F64 b) { return _mm256_max_pd(a, b); }
    DREVANT_INLINE F64 unord_f64(F64 a, F64 b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    DREVANT_INLINE F64 nlt_f64(F64 a, F64 b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    DREVANT_INLINE F64 or_f64(F64 a, F64 b) { return _mm256_or_pd(a, b); }
    DREVANT_INLINE bool any_f64(F64 m) { return _mm256_movemask_pd(m) != 0; }

    using Counts = __m256i;
    DREVANT_INLINE Counts zero_counts() { return _mm256_setzero_si256(); }
    DREVANT_INLINE Counts count_f32(Counts c, F32 m) {
        return _mm256_sub_epi32(c, _mm256_castps_si256(m));
    }
    DREVANT_INLINE Counts count_f64(Counts c, F64 m) {
        return _mm256_sub_epi64(c, _mm256_castpd_si256(m));
    }
    DREVANT_INLINE void store_counts(char *p, Counts c) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), c);
    }

    DREVANT_INLINE void widen_i16(I16 v, F64 (&out)[4]) {
        const __m128i a = _mm256_castsi256_si128(v);
        const __m128i b = _mm256_extracti128_si256(v, 1);
        out[0] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(a));
        out[1] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a)));
        out[2] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(b));
        out[3] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(b, b)));
    }
    DREVANT_INLINE void widen_f32(F32 v, F64 (&out)[2]) {
        out[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        out[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
};

}  // namespace avx2

constinit const Loops kAvx2Loops = avx2::vector_loops<avx2::Avx2>();

}  // namespace drevant::audio_kernel

#endif  // DREVANT_KERNEL_X86
