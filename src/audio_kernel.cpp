// Audio sample normalisation kernel (see audio_kernel.h).
//
// Layout: the array is first reduced to as few loops as possible (length-1
// axes dropped, axes walked backwards in both arrays flipped, axes ordered by
// stride, mergeable neighbours collapsed), then walked as an outer odometer
// around one inner run.  Inner runs with both sides contiguous go to SIMD
// loops; the rest use a scalar loop.
//
// The SIMD loops are written once, over a traits type that supplies one
// vector register of each element type and the operations on it (Sse2: the
// x86-64 baseline, 16-byte registers; Avx2: 32-byte registers, chosen at run
// time when the CPU has AVX2).  Each loop reads its lane counts from the
// traits, so one text serves both widths.
//
// The peak is kept in a form each loop can update without branches:
//   int16: running integer min and max, scaled once at the end (exact: the
//          scale is a power of two);
//   float: running max of |x| that skips NaN lanes, plus a separate NaN flag.
//
// peak_below reads the source only: it compares each sample with a bound
// in the sample's own type that gives the same answer as comparing the
// converted value with the threshold, and stops at the first block that
// holds a sample at or above it.

#include "audio_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// The SIMD loops need GCC's rule that an always-inline function template may
// use the intrinsics of the function it is inlined into; other compilers get
// the scalar loops.
#if defined(__GNUC__) && !defined(__clang__) && \
    (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define DREVANT_AUDIO_X86 1
#include <immintrin.h>
// The Avx2 traits pass 256-bit registers by value; every such call is
// inlined into a function compiled for AVX2, so no call crosses the ABI
// difference this warns about.
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define DREVANT_AUDIO_X86 0
#endif

namespace drevant::audio_kernel {
namespace {

using std::ptrdiff_t;

constexpr double kI16Scale = 3.0517578125e-05;  // 2**-15, exact
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Element rules and peak state
//
// Each rule gives the conversion of one sample, the peak update, and for
// peak_below a bound in the sample's own type: quiet(x, bound(t)) holds
// exactly when the converted |x| is below t (0 < t <= 1), and never for NaN.

struct FloatPeak {
    double max_abs = 0.0;  // largest |value| over non-NaN values
    bool nan = false;      // any NaN seen

    double result() const { return nan ? kNaN : max_abs; }

    void track(double y) {
        const double a = std::fabs(y);
        max_abs = a > max_abs ? a : max_abs;
        nan |= std::isnan(y);
    }
};

struct I16Rule {
    using T = std::int16_t;
    using Bound = int;  // quiet: -bound <= x <= bound
    struct Peak {
        int lo = 0;
        int hi = 0;

        double result() const { return double(-lo > hi ? -lo : hi) * kI16Scale; }
    };

    static double apply(T x) { return double(x) * kI16Scale; }
    static void track(Peak &p, T x, double) {
        p.lo = x < p.lo ? x : p.lo;
        p.hi = x > p.hi ? x : p.hi;
    }

    // |x| * 2**-15 < t exactly when |x| < t * 2**15 (exact), that is when
    // |x| is at most the largest integer below t * 2**15.
    static Bound bound(double t) { return int(std::ceil(t * 32768.0)) - 1; }
    static bool quiet(T x, Bound b) { return x >= -b && x <= b; }
};

struct F32Rule {
    using T = float;
    using Bound = float;  // quiet: |x| < bound
    using Peak = FloatPeak;

    static double apply(T x) { return double(x); }
    static void track(Peak &p, T, double y) { p.track(y); }

    // The smallest float whose double is not below t: every float below it
    // converts to a double below t, and it and every float above do not.
    static Bound bound(double t) {
        float f = float(t);
        if (double(f) < t) {
            f = std::nextafter(f, std::numeric_limits<float>::infinity());
        }
        return f;
    }
    static bool quiet(T x, Bound b) { return std::fabs(x) < b; }
};

struct F64Rule {
    using T = double;
    using Bound = double;  // quiet: |x| < bound
    using Peak = FloatPeak;

    // Comparisons are false for NaN, so NaN (and its payload) passes through;
    // -0.0 compares equal to neither bound and passes through too.
    static double apply(T x) {
        const double t = x < -1.0 ? -1.0 : x;
        return t > 1.0 ? 1.0 : t;
    }
    static void track(Peak &p, T, double y) { p.track(y); }

    // Clamping changes only magnitudes above 1, which are not below t <= 1
    // before or after.
    static Bound bound(double t) { return t; }
    static bool quiet(T x, Bound b) { return std::fabs(x) < b; }
};

// ---------------------------------------------------------------------------
// Scalar loops: any strides, unaligned elements.

template <class R, bool WantPeak>
void run_strided(const char *s, ptrdiff_t ss, char *d, ptrdiff_t ds, ptrdiff_t n,
                 typename R::Peak &peak) {
    typename R::Peak p = peak;
    for (ptrdiff_t i = 0; i < n; ++i) {
        typename R::T x;
        std::memcpy(&x, s + i * ss, sizeof x);
        const double y = R::apply(x);
        std::memcpy(d + i * ds, &y, sizeof y);
        if constexpr (WantPeak) {
            R::track(p, x, y);
        }
    }
    peak = p;
}

template <class R, bool WantPeak>
void run_contig_scalar(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak) {
    run_strided<R, WantPeak>(s, ptrdiff_t(sizeof(typename R::T)), d, ptrdiff_t(sizeof(double)), n,
                             peak);
}

template <class R>
bool below_strided(const char *s, ptrdiff_t ss, ptrdiff_t n, typename R::Bound bound) {
    for (ptrdiff_t i = 0; i < n; ++i) {
        typename R::T x;
        std::memcpy(&x, s + i * ss, sizeof x);
        if (!R::quiet(x, bound)) {
            return false;
        }
    }
    return true;
}

template <class R>
bool below_contig_scalar(const char *s, ptrdiff_t n, typename R::Bound bound) {
    return below_strided<R>(s, ptrdiff_t(sizeof(typename R::T)), n, bound);
}

#if DREVANT_AUDIO_X86

// ---------------------------------------------------------------------------
// Vector traits.
//
// One register of each element type (F64, F32, I16) of kBytes bytes, and the
// operations the loops use.  Loads and stores are unaligned.  max_f64 and
// max_f32 return their second operand when either is NaN, so max(|x|, m)
// leaves the running magnitude m alone for a NaN lane; min_f64 likewise.
// unord_* and nlt_* give all-ones lanes where true; nlt(a, b) is "not a < b",
// true for NaN.  widen_* convert a register's lanes to doubles, in lane
// order, into as many F64 registers as that takes.

#define DREVANT_INLINE [[gnu::always_inline]] static inline

struct Sse2 {
    using F64 = __m128d;
    using F32 = __m128;
    using I16 = __m128i;
    static constexpr ptrdiff_t kBytes = 16;

    DREVANT_INLINE I16 load_i16(const char *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    }
    DREVANT_INLINE F32 load_f32(const char *p) {
        return _mm_loadu_ps(reinterpret_cast<const float *>(p));
    }
    DREVANT_INLINE F64 load_f64(const char *p) {
        return _mm_loadu_pd(reinterpret_cast<const double *>(p));
    }
    DREVANT_INLINE void store_i16(char *p, I16 v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    }
    DREVANT_INLINE void store_f32(char *p, F32 v) {
        _mm_storeu_ps(reinterpret_cast<float *>(p), v);
    }
    DREVANT_INLINE void store_f64(char *p, F64 v) {
        _mm_storeu_pd(reinterpret_cast<double *>(p), v);
    }

    DREVANT_INLINE I16 set_i16(int x) { return _mm_set1_epi16(static_cast<short>(x)); }
    DREVANT_INLINE F32 set_f32(float x) { return _mm_set1_ps(x); }
    DREVANT_INLINE F64 set_f64(double x) { return _mm_set1_pd(x); }
    DREVANT_INLINE I16 zero_i16() { return _mm_setzero_si128(); }
    DREVANT_INLINE F32 zero_f32() { return _mm_setzero_ps(); }
    DREVANT_INLINE F64 zero_f64() { return _mm_setzero_pd(); }

    DREVANT_INLINE I16 min_i16(I16 a, I16 b) { return _mm_min_epi16(a, b); }
    DREVANT_INLINE I16 max_i16(I16 a, I16 b) { return _mm_max_epi16(a, b); }
    DREVANT_INLINE I16 gt_i16(I16 a, I16 b) { return _mm_cmpgt_epi16(a, b); }
    DREVANT_INLINE I16 or_i16(I16 a, I16 b) { return _mm_or_si128(a, b); }
    DREVANT_INLINE bool any_i16(I16 m) { return _mm_movemask_epi8(m) != 0; }

    DREVANT_INLINE F32 abs_f32(F32 v) {
        return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)));
    }
    DREVANT_INLINE F32 max_f32(F32 a, F32 b) { return _mm_max_ps(a, b); }
    DREVANT_INLINE F32 unord_f32(F32 a, F32 b) { return _mm_cmpunord_ps(a, b); }
    DREVANT_INLINE F32 nlt_f32(F32 a, F32 b) { return _mm_cmpnlt_ps(a, b); }
    DREVANT_INLINE F32 or_f32(F32 a, F32 b) { return _mm_or_ps(a, b); }
    DREVANT_INLINE bool any_f32(F32 m) { return _mm_movemask_ps(m) != 0; }

    DREVANT_INLINE F64 abs_f64(F64 v) {
        return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL)));
    }
    DREVANT_INLINE F64 mul_f64(F64 a, F64 b) { return _mm_mul_pd(a, b); }
    DREVANT_INLINE F64 min_f64(F64 a, F64 b) { return _mm_min_pd(a, b); }
    DREVANT_INLINE F64 max_f64(F64 a, F64 b) { return _mm_max_pd(a, b); }
    DREVANT_INLINE F64 unord_f64(F64 a, F64 b) { return _mm_cmpunord_pd(a, b); }
    DREVANT_INLINE F64 nlt_f64(F64 a, F64 b) { return _mm_cmpnlt_pd(a, b); }
    DREVANT_INLINE F64 or_f64(F64 a, F64 b) { return _mm_or_pd(a, b); }
    DREVANT_INLINE bool any_f64(F64 m) { return _mm_movemask_pd(m) != 0; }

    DREVANT_INLINE void widen_i16(I16 v, F64 (&out)[4]) {
        // Sign-extend to int32: put each int16 in the top half, shift down.
        const __m128i w0 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i w1 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        out[0] = _mm_cvtepi32_pd(w0);
        out[1] = _mm_cvtepi32_pd(_mm_unpackhi_epi64(w0, w0));
        out[2] = _mm_cvtepi32_pd(w1);
        out[3] = _mm_cvtepi32_pd(_mm_unpackhi_epi64(w1, w1));
    }
    DREVANT_INLINE void widen_f32(F32 v, F64 (&out)[2]) {
        out[0] = _mm_cvtps_pd(v);
        out[1] = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    }
};

#define DREVANT_AVX2 [[gnu::target("avx2")]]
// Not always_inline: a loop template calls these before it is itself inlined
// into a function compiled for AVX2, where they are then inlined.
#define DREVANT_INLINE_AVX2 [[gnu::target("avx2")]] static

struct Avx2 {
    using F64 = __m256d;
    using F32 = __m256;
    using I16 = __m256i;
    static constexpr ptrdiff_t kBytes = 32;

    DREVANT_INLINE_AVX2 I16 load_i16(const char *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    DREVANT_INLINE_AVX2 F32 load_f32(const char *p) {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
    }
    DREVANT_INLINE_AVX2 F64 load_f64(const char *p) {
        return _mm256_loadu_pd(reinterpret_cast<const double *>(p));
    }
    DREVANT_INLINE_AVX2 void store_i16(char *p, I16 v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    DREVANT_INLINE_AVX2 void store_f32(char *p, F32 v) {
        _mm256_storeu_ps(reinterpret_cast<float *>(p), v);
    }
    DREVANT_INLINE_AVX2 void store_f64(char *p, F64 v) {
        _mm256_storeu_pd(reinterpret_cast<double *>(p), v);
    }

    DREVANT_INLINE_AVX2 I16 set_i16(int x) { return _mm256_set1_epi16(static_cast<short>(x)); }
    DREVANT_INLINE_AVX2 F32 set_f32(float x) { return _mm256_set1_ps(x); }
    DREVANT_INLINE_AVX2 F64 set_f64(double x) { return _mm256_set1_pd(x); }
    DREVANT_INLINE_AVX2 I16 zero_i16() { return _mm256_setzero_si256(); }
    DREVANT_INLINE_AVX2 F32 zero_f32() { return _mm256_setzero_ps(); }
    DREVANT_INLINE_AVX2 F64 zero_f64() { return _mm256_setzero_pd(); }

    DREVANT_INLINE_AVX2 I16 min_i16(I16 a, I16 b) { return _mm256_min_epi16(a, b); }
    DREVANT_INLINE_AVX2 I16 max_i16(I16 a, I16 b) { return _mm256_max_epi16(a, b); }
    DREVANT_INLINE_AVX2 I16 gt_i16(I16 a, I16 b) { return _mm256_cmpgt_epi16(a, b); }
    DREVANT_INLINE_AVX2 I16 or_i16(I16 a, I16 b) { return _mm256_or_si256(a, b); }
    DREVANT_INLINE_AVX2 bool any_i16(I16 m) { return _mm256_movemask_epi8(m) != 0; }

    DREVANT_INLINE_AVX2 F32 abs_f32(F32 v) {
        return _mm256_and_ps(v, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    }
    DREVANT_INLINE_AVX2 F32 max_f32(F32 a, F32 b) { return _mm256_max_ps(a, b); }
    DREVANT_INLINE_AVX2 F32 unord_f32(F32 a, F32 b) { return _mm256_cmp_ps(a, b, _CMP_UNORD_Q); }
    DREVANT_INLINE_AVX2 F32 nlt_f32(F32 a, F32 b) { return _mm256_cmp_ps(a, b, _CMP_NLT_UQ); }
    DREVANT_INLINE_AVX2 F32 or_f32(F32 a, F32 b) { return _mm256_or_ps(a, b); }
    DREVANT_INLINE_AVX2 bool any_f32(F32 m) { return _mm256_movemask_ps(m) != 0; }

    DREVANT_INLINE_AVX2 F64 abs_f64(F64 v) {
        return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
    }
    DREVANT_INLINE_AVX2 F64 mul_f64(F64 a, F64 b) { return _mm256_mul_pd(a, b); }
    DREVANT_INLINE_AVX2 F64 min_f64(F64 a, F64 b) { return _mm256_min_pd(a, b); }
    DREVANT_INLINE_AVX2 F64 max_f64(F64 a, F64 b) { return _mm256_max_pd(a, b); }
    DREVANT_INLINE_AVX2 F64 unord_f64(F64 a, F64 b) { return _mm256_cmp_pd(a, b, _CMP_UNORD_Q); }
    DREVANT_INLINE_AVX2 F64 nlt_f64(F64 a, F64 b) { return _mm256_cmp_pd(a, b, _CMP_NLT_UQ); }
    DREVANT_INLINE_AVX2 F64 or_f64(F64 a, F64 b) { return _mm256_or_pd(a, b); }
    DREVANT_INLINE_AVX2 bool any_f64(F64 m) { return _mm256_movemask_pd(m) != 0; }

    DREVANT_INLINE_AVX2 void widen_i16(I16 v, F64 (&out)[4]) {
        const __m128i a = _mm256_castsi256_si128(v);
        const __m128i b = _mm256_extracti128_si256(v, 1);
        out[0] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(a));
        out[1] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a)));
        out[2] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(b));
        out[3] = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(b, b)));
    }
    DREVANT_INLINE_AVX2 void widen_f32(F32 v, F64 (&out)[2]) {
        out[0] = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        out[1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    }
};

#undef DREVANT_INLINE_AVX2

// ---------------------------------------------------------------------------
// Lane reductions, through memory: they run once per call (or per block of
// peak_below), not per register.

template <class V>
DREVANT_INLINE void merge_i16_peak(I16Rule::Peak &peak, const typename V::I16 &lo,
                                   const typename V::I16 &hi) {
    constexpr ptrdiff_t kLanes = V::kBytes / 2;
    std::int16_t l[kLanes], h[kLanes];
    V::store_i16(reinterpret_cast<char *>(l), lo);
    V::store_i16(reinterpret_cast<char *>(h), hi);
    for (ptrdiff_t i = 0; i < kLanes; ++i) {
        peak.lo = l[i] < peak.lo ? l[i] : peak.lo;
        peak.hi = h[i] > peak.hi ? h[i] : peak.hi;
    }
}

// `m` holds magnitudes without NaN.
template <class V>
DREVANT_INLINE void merge_f32_peak(FloatPeak &peak, const typename V::F32 &m, bool nan) {
    constexpr ptrdiff_t kLanes = V::kBytes / 4;
    float lanes[kLanes];
    V::store_f32(reinterpret_cast<char *>(lanes), m);
    for (ptrdiff_t i = 0; i < kLanes; ++i) {
        peak.max_abs = double(lanes[i]) > peak.max_abs ? double(lanes[i]) : peak.max_abs;
    }
    peak.nan |= nan;
}

template <class V>
DREVANT_INLINE void merge_f64_peak(FloatPeak &peak, const typename V::F64 &m, bool nan) {
    constexpr ptrdiff_t kLanes = V::kBytes / 8;
    double lanes[kLanes];
    V::store_f64(reinterpret_cast<char *>(lanes), m);
    for (ptrdiff_t i = 0; i < kLanes; ++i) {
        peak.max_abs = lanes[i] > peak.max_abs ? lanes[i] : peak.max_abs;
    }
    peak.nan |= nan;
}

// ---------------------------------------------------------------------------
// Contiguous conversion loops, one per rule, over any vector traits.

template <class V, bool WantPeak>
DREVANT_INLINE void convert_i16(const char *s, char *d, ptrdiff_t n, I16Rule::Peak &peak) {
    constexpr ptrdiff_t kStep = V::kBytes / 2;  // samples per register
    const typename V::F64 scale = V::set_f64(kI16Scale);
    typename V::I16 lo = V::zero_i16();
    typename V::I16 hi = V::zero_i16();
    ptrdiff_t i = 0;
    for (; i + kStep <= n; i += kStep) {
        const typename V::I16 v = V::load_i16(s + 2 * i);
        if constexpr (WantPeak) {
            lo = V::min_i16(lo, v);
            hi = V::max_i16(hi, v);
        }
        typename V::F64 w[4];
        V::widen_i16(v, w);
        char *o = d + 8 * i;
        for (int k = 0; k < 4; ++k) {
            V::store_f64(o + k * V::kBytes, V::mul_f64(w[k], scale));
        }
    }
    if constexpr (WantPeak) {
        merge_i16_peak<V>(peak, lo, hi);
    }
    run_contig_scalar<I16Rule, WantPeak>(s + 2 * i, d + 8 * i, n - i, peak);
}

template <class V, bool WantPeak>
DREVANT_INLINE void convert_f32(const char *s, char *d, ptrdiff_t n, FloatPeak &peak) {
    constexpr ptrdiff_t kLanes = V::kBytes / 4;
    constexpr ptrdiff_t kStep = 2 * kLanes;  // two registers per step
    typename V::F32 m0 = V::zero_f32();
    typename V::F32 m1 = V::zero_f32();
    typename V::F32 nan = V::zero_f32();
    ptrdiff_t i = 0;
    for (; i + kStep <= n; i += kStep) {
        const typename V::F32 v0 = V::load_f32(s + 4 * i);
        const typename V::F32 v1 = V::load_f32(s + 4 * (i + kLanes));
        typename V::F64 w[2];
        char *o = d + 8 * i;
        V::widen_f32(v0, w);
        V::store_f64(o, w[0]);
        V::store_f64(o + V::kBytes, w[1]);
        V::widen_f32(v1, w);
        V::store_f64(o + 2 * V::kBytes, w[0]);
        V::store_f64(o + 3 * V::kBytes, w[1]);
        if constexpr (WantPeak) {
            m0 = V::max_f32(V::abs_f32(v0), m0);
            m1 = V::max_f32(V::abs_f32(v1), m1);
            nan = V::or_f32(nan, V::unord_f32(v0, v1));
        }
    }
    if constexpr (WantPeak) {
        merge_f32_peak<V>(peak, V::max_f32(m0, m1), V::any_f32(nan));
    }
    run_contig_scalar<F32Rule, WantPeak>(s + 4 * i, d + 8 * i, n - i, peak);
}

template <class V, bool WantPeak>
DREVANT_INLINE void convert_f64(const char *s, char *d, ptrdiff_t n, FloatPeak &peak) {
    constexpr ptrdiff_t kLanes = V::kBytes / 8;
    constexpr ptrdiff_t kStep = 4 * kLanes;  // four registers per step
    // max(-1, x) and min(1, x) with the bound first: the instructions return
    // the second operand (x) when either is NaN.
    const typename V::F64 lo = V::set_f64(-1.0);
    const typename V::F64 hi = V::set_f64(1.0);
    typename V::F64 m[4] = {V::zero_f64(), V::zero_f64(), V::zero_f64(), V::zero_f64()};
    typename V::F64 nan = V::zero_f64();
    ptrdiff_t i = 0;
    for (; i + kStep <= n; i += kStep) {
        typename V::F64 c[4];
        for (int k = 0; k < 4; ++k) {
            c[k] = V::min_f64(hi, V::max_f64(lo, V::load_f64(s + 8 * i + k * V::kBytes)));
            V::store_f64(d + 8 * i + k * V::kBytes, c[k]);
        }
        if constexpr (WantPeak) {
            for (int k = 0; k < 4; ++k) {
                m[k] = V::max_f64(V::abs_f64(c[k]), m[k]);
            }
            nan = V::or_f64(nan, V::or_f64(V::unord_f64(c[0], c[1]), V::unord_f64(c[2], c[3])));
        }
    }
    if constexpr (WantPeak) {
        merge_f64_peak<V>(peak, V::max_f64(V::max_f64(m[0], m[1]), V::max_f64(m[2], m[3])),
                          V::any_f64(nan));
    }
    run_contig_scalar<F64Rule, WantPeak>(s + 8 * i, d + 8 * i, n - i, peak);
}

template <class V, class R, bool WantPeak>
DREVANT_INLINE void convert_contig(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak) {
    if constexpr (std::is_same_v<R, I16Rule>) {
        convert_i16<V, WantPeak>(s, d, n, peak);
    } else if constexpr (std::is_same_v<R, F32Rule>) {
        convert_f32<V, WantPeak>(s, d, n, peak);
    } else {
        convert_f64<V, WantPeak>(s, d, n, peak);
    }
}

// ---------------------------------------------------------------------------
// Contiguous peak_below loops, one per rule, over any vector traits.  Each
// block of kBlock registers is tested once, so that a loud chunk is decided
// in its first block.

constexpr ptrdiff_t kBlock = 16;

template <class V>
DREVANT_INLINE bool below_i16(const char *s, ptrdiff_t n, int bound) {
    constexpr ptrdiff_t kLanes = V::kBytes / 2;
    const typename V::I16 top = V::set_i16(bound);
    const typename V::I16 bottom = V::set_i16(-bound);
    ptrdiff_t i = 0;
    while (n - i >= kLanes) {
        const ptrdiff_t end = i + std::min((n - i) / kLanes, kBlock) * kLanes;
        typename V::I16 lo = V::zero_i16();
        typename V::I16 hi = V::zero_i16();
        for (; i < end; i += kLanes) {
            const typename V::I16 v = V::load_i16(s + 2 * i);
            lo = V::min_i16(lo, v);
            hi = V::max_i16(hi, v);
        }
        if (V::any_i16(V::or_i16(V::gt_i16(hi, top), V::gt_i16(bottom, lo)))) {
            return false;
        }
    }
    return below_contig_scalar<I16Rule>(s + 2 * i, n - i, bound);
}

template <class V>
DREVANT_INLINE bool below_f32(const char *s, ptrdiff_t n, float bound) {
    constexpr ptrdiff_t kLanes = V::kBytes / 4;
    const typename V::F32 b = V::set_f32(bound);
    ptrdiff_t i = 0;
    while (n - i >= kLanes) {
        const ptrdiff_t end = i + std::min((n - i) / kLanes, kBlock) * kLanes;
        typename V::F32 loud = V::zero_f32();
        for (; i < end; i += kLanes) {
            loud = V::or_f32(loud, V::nlt_f32(V::abs_f32(V::load_f32(s + 4 * i)), b));
        }
        if (V::any_f32(loud)) {
            return false;
        }
    }
    return below_contig_scalar<F32Rule>(s + 4 * i, n - i, bound);
}

template <class V>
DREVANT_INLINE bool below_f64(const char *s, ptrdiff_t n, double bound) {
    constexpr ptrdiff_t kLanes = V::kBytes / 8;
    const typename V::F64 b = V::set_f64(bound);
    ptrdiff_t i = 0;
    while (n - i >= kLanes) {
        const ptrdiff_t end = i + std::min((n - i) / kLanes, kBlock) * kLanes;
        typename V::F64 loud = V::zero_f64();
        for (; i < end; i += kLanes) {
            loud = V::or_f64(loud, V::nlt_f64(V::abs_f64(V::load_f64(s + 8 * i)), b));
        }
        if (V::any_f64(loud)) {
            return false;
        }
    }
    return below_contig_scalar<F64Rule>(s + 8 * i, n - i, bound);
}

template <class V, class R>
DREVANT_INLINE bool below_contig(const char *s, ptrdiff_t n, typename R::Bound bound) {
    if constexpr (std::is_same_v<R, I16Rule>) {
        return below_i16<V>(s, n, bound);
    } else if constexpr (std::is_same_v<R, F32Rule>) {
        return below_f32<V>(s, n, bound);
    } else {
        return below_f64<V>(s, n, bound);
    }
}

#undef DREVANT_INLINE

// ---------------------------------------------------------------------------
// The loops compiled for each instruction set.

template <class R, bool WantPeak>
void convert_sse2(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak) {
    convert_contig<Sse2, R, WantPeak>(s, d, n, peak);
}

template <class R, bool WantPeak>
DREVANT_AVX2 void convert_avx2(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak) {
    convert_contig<Avx2, R, WantPeak>(s, d, n, peak);
}

template <class R>
bool below_sse2(const char *s, ptrdiff_t n, typename R::Bound bound) {
    return below_contig<Sse2, R>(s, n, bound);
}

template <class R>
DREVANT_AVX2 bool below_avx2(const char *s, ptrdiff_t n, typename R::Bound bound) {
    return below_contig<Avx2, R>(s, n, bound);
}

#undef DREVANT_AVX2

// Building with DREVANT_AUDIO_NO_AVX2 defined keeps to the SSE2 loops (used to
// test them on AVX2 machines).
bool have_avx2() noexcept {
#ifdef DREVANT_AUDIO_NO_AVX2
    return false;
#else
    return __builtin_cpu_supports("avx2");
#endif
}

#endif  // DREVANT_AUDIO_X86

// ---------------------------------------------------------------------------
// Picking the contiguous loop for a rule.

template <class R, bool WantPeak>
using ContigFn = void (*)(const char *, char *, ptrdiff_t, typename R::Peak &);

template <class R>
using BelowFn = bool (*)(const char *, ptrdiff_t, typename R::Bound);

template <class R, bool WantPeak>
ContigFn<R, WantPeak> pick_contig() noexcept {
#if DREVANT_AUDIO_X86
    return have_avx2() ? convert_avx2<R, WantPeak> : convert_sse2<R, WantPeak>;
#else
    return run_contig_scalar<R, WantPeak>;
#endif
}

template <class R>
BelowFn<R> pick_below() noexcept {
#if DREVANT_AUDIO_X86
    return have_avx2() ? below_avx2<R> : below_sse2<R>;
#else
    return below_contig_scalar<R>;
#endif
}

// ---------------------------------------------------------------------------
// Layout reduction

struct Axis {
    ptrdiff_t n;
    ptrdiff_t ss;  // source byte stride
    ptrdiff_t ds;  // destination byte stride (0 without a destination)
};

struct Layout {
    const char *src;
    char *dst;            // null without a destination
    int ndim;             // after reduction; 0 means a single element
    Axis axes[kMaxDims];  // outermost first
};

ptrdiff_t magnitude(ptrdiff_t v) { return v < 0 ? -v : v; }

// Reduces the caller's layout into `out`.  Returns false for an empty array.
// Without a destination (dst and dst_strides null) only the set of source
// elements matters, not their order: axes that repeat one element (stride 0)
// are dropped and every axis is walked forwards.
bool reduce_layout(const char *src, const ptrdiff_t *src_strides, char *dst,
                   const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim,
                   ptrdiff_t src_item, Layout &out) {
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 0) {
            return false;
        }
    }

    // Keep the axes that matter; walk backwards-in-both axes forwards.
    int k = 0;
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 1) {
            continue;
        }
        Axis a{shape[i], src_strides[i], dst_strides != nullptr ? dst_strides[i] : 0};
        if (dst_strides == nullptr) {
            if (a.ss == 0) {
                continue;
            }
            if (a.ss < 0) {
                src += (a.n - 1) * a.ss;
                a.ss = -a.ss;
            }
        } else if (a.ds < 0 && a.ss <= 0) {
            src += (a.n - 1) * a.ss;
            dst += (a.n - 1) * a.ds;
            a.ss = -a.ss;
            a.ds = -a.ds;
        }
        out.axes[k++] = a;
    }

    // Order axes by decreasing stride (in elements, both arrays counted) so the
    // innermost loop is the one with the smallest steps.  Insertion sort: k is
    // tiny and usually already ordered.
    const auto weight = [src_item](const Axis &a) {
        return magnitude(a.ss) / src_item + magnitude(a.ds) / ptrdiff_t(sizeof(double));
    };
    for (int i = 1; i < k; ++i) {
        const Axis a = out.axes[i];
        int j = i;
        for (; j > 0 && weight(out.axes[j - 1]) < weight(a); --j) {
            out.axes[j] = out.axes[j - 1];
        }
        out.axes[j] = a;
    }

    // Merge an axis into its outer neighbour when the pair is one even run in
    // both arrays.
    int m = 0;
    for (int i = 1; i < k; ++i) {
        Axis &outer = out.axes[m];
        const Axis &inner = out.axes[i];
        if (outer.ss == inner.ss * inner.n && outer.ds == inner.ds * inner.n) {
            outer = Axis{outer.n * inner.n, inner.ss, inner.ds};
        } else {
            out.axes[++m] = inner;
        }
    }

    out.src = src;
    out.dst = dst;
    out.ndim = k == 0 ? 0 : m + 1;
    return true;
}

// ---------------------------------------------------------------------------
// Drivers

// Calls run(source offset, destination offset) for the start of every inner
// run of `lay` (ndim >= 1), in odometer order over the outer axes, until it
// returns false; returns whether every call returned true.
template <class Run>
bool for_each_run(const Layout &lay, Run &&run) noexcept {
    const int outer = lay.ndim - 1;
    ptrdiff_t idx[kMaxDims];
    for (int j = 0; j < outer; ++j) {
        idx[j] = 0;
    }
    ptrdiff_t so = 0;
    ptrdiff_t dof = 0;
    for (;;) {
        if (!run(so, dof)) {
            return false;
        }
        int j = outer - 1;
        for (; j >= 0; --j) {
            const Axis &a = lay.axes[j];
            if (++idx[j] < a.n) {
                so += a.ss;
                dof += a.ds;
                break;
            }
            idx[j] = 0;
            so -= a.ss * (a.n - 1);
            dof -= a.ds * (a.n - 1);
        }
        if (j < 0) {
            return true;
        }
    }
}

template <class R, bool WantPeak>
double run(const Layout &lay) noexcept {
    using T = typename R::T;
    typename R::Peak peak;

    if (lay.ndim == 0) {
        run_strided<R, WantPeak>(lay.src, 0, lay.dst, 0, 1, peak);
        return WantPeak ? peak.result() : 0.0;
    }

    const Axis &in = lay.axes[lay.ndim - 1];
    const bool contig = in.ss == ptrdiff_t(sizeof(T)) && in.ds == ptrdiff_t(sizeof(double));
    const ContigFn<R, WantPeak> contig_fn = contig ? pick_contig<R, WantPeak>() : nullptr;
    for_each_run(lay, [&](ptrdiff_t so, ptrdiff_t dof) {
        if (contig) {
            contig_fn(lay.src + so, lay.dst + dof, in.n, peak);
        } else {
            run_strided<R, WantPeak>(lay.src + so, in.ss, lay.dst + dof, in.ds, in.n, peak);
        }
        return true;
    });
    return WantPeak ? peak.result() : 0.0;
}

template <class R>
double run_rule(const Layout &lay, bool want_peak) noexcept {
    return want_peak ? run<R, true>(lay) : run<R, false>(lay);
}

template <class R>
bool below(const Layout &lay, double threshold) noexcept {
    using T = typename R::T;
    const typename R::Bound bound = R::bound(threshold);

    if (lay.ndim == 0) {
        return below_strided<R>(lay.src, 0, 1, bound);
    }

    const Axis &in = lay.axes[lay.ndim - 1];
    const bool contig = in.ss == ptrdiff_t(sizeof(T));
    const BelowFn<R> contig_fn = contig ? pick_below<R>() : nullptr;
    return for_each_run(lay, [&](ptrdiff_t so, ptrdiff_t) {
        return contig ? contig_fn(lay.src + so, in.n, bound)
                      : below_strided<R>(lay.src + so, in.ss, in.n, bound);
    });
}

ptrdiff_t item_size(Elem elem) {
    switch (elem) {
    case Elem::I16: return 2;
    case Elem::F32: return 4;
    case Elem::F64: return 8;
    }
    return 0;
}

// The checks both entry points make on the caller's description.
bool valid(Elem elem, const ptrdiff_t *shape, int ndim) {
    if (item_size(elem) == 0 || ndim < 0 || ndim > kMaxDims) {
        return false;
    }
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

double convert(Elem elem, const char *src, const ptrdiff_t *src_strides, char *dst,
               const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim,
               bool want_peak) noexcept {
    if (!valid(elem, shape, ndim)) {
        return kNaN;
    }
    Layout lay;
    if (!reduce_layout(src, src_strides, dst, dst_strides, shape, ndim, item_size(elem), lay)) {
        return 0.0;
    }
    switch (elem) {
    case Elem::I16: return run_rule<I16Rule>(lay, want_peak);
    case Elem::F32: return run_rule<F32Rule>(lay, want_peak);
    case Elem::F64: return run_rule<F64Rule>(lay, want_peak);
    }
    return kNaN;
}

bool peak_below(Elem elem, const char *src, const ptrdiff_t *src_strides, const ptrdiff_t *shape,
                int ndim, double threshold) noexcept {
    if (!valid(elem, shape, ndim) || !(threshold > 0.0 && threshold <= 1.0)) {
        return false;
    }
    Layout lay;
    if (!reduce_layout(src, src_strides, nullptr, nullptr, shape, ndim, item_size(elem), lay)) {
        return true;  // empty: the peak is 0.0
    }
    switch (elem) {
    case Elem::I16: return below<I16Rule>(lay, threshold);
    case Elem::F32: return below<F32Rule>(lay, threshold);
    case Elem::F64: return below<F64Rule>(lay, threshold);
    }
    return false;
}

}  // namespace drevant::audio_kernel
