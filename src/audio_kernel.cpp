// Audio sample normalisation kernel (see audio_kernel.h).
//
// Layout: the array is first reduced to as few loops as possible (length-1
// axes dropped, axes walked backwards in both arrays flipped, axes ordered by
// stride, mergeable neighbours collapsed), then walked as an outer odometer
// around one inner run.  Inner runs with both sides contiguous go to SIMD
// loops (SSE2 baseline, AVX2 when the CPU has it); the rest use a scalar loop.
//
// The peak is kept in a form each loop can update without branches:
//   int16: running integer min and max, scaled once at the end (exact: the
//          scale is a power of two);
//   float: running max of |x| that skips NaN lanes, plus a separate NaN flag.

#include "audio_kernel.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define DREVANT_AUDIO_X86 1
#include <immintrin.h>
#else
#define DREVANT_AUDIO_X86 0
#endif

namespace drevant::audio {
namespace {

using std::ptrdiff_t;

constexpr double kI16Scale = 3.0517578125e-05;  // 2**-15, exact
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Element rules and peak state

struct FloatPeak {
    double max_abs = 0.0;  // largest |value| over non-NaN values
    bool nan = false;      // any NaN seen

    double result() const { return nan ? kNaN : max_abs; }

    void track(double y)
    {
        const double a = std::fabs(y);
        max_abs = a > max_abs ? a : max_abs;
        nan |= std::isnan(y);
    }
};

struct I16Rule {
    using T = std::int16_t;
    struct Peak {
        int lo = 0;
        int hi = 0;

        double result() const { return double(-lo > hi ? -lo : hi) * kI16Scale; }
    };

    static double apply(T x) { return double(x) * kI16Scale; }
    static void track(Peak &p, T x, double)
    {
        p.lo = x < p.lo ? x : p.lo;
        p.hi = x > p.hi ? x : p.hi;
    }
};

struct F32Rule {
    using T = float;
    using Peak = FloatPeak;

    static double apply(T x) { return double(x); }
    static void track(Peak &p, T, double y) { p.track(y); }
};

struct F64Rule {
    using T = double;
    using Peak = FloatPeak;

    // Comparisons are false for NaN, so NaN (and its payload) passes through;
    // -0.0 compares equal to neither bound and passes through too.
    static double apply(T x)
    {
        const double t = x < -1.0 ? -1.0 : x;
        return t > 1.0 ? 1.0 : t;
    }
    static void track(Peak &p, T, double y) { p.track(y); }
};

// ---------------------------------------------------------------------------
// Scalar loop: any strides, unaligned elements.

template <class R, bool WantPeak>
void run_strided(const char *s, ptrdiff_t ss, char *d, ptrdiff_t ds, ptrdiff_t n,
                 typename R::Peak &peak)
{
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
void run_contig_scalar(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak)
{
    run_strided<R, WantPeak>(s, ptrdiff_t(sizeof(typename R::T)), d, ptrdiff_t(sizeof(double)),
                             n, peak);
}

#if DREVANT_AUDIO_X86

// ---------------------------------------------------------------------------
// SSE2 contiguous loops (x86-64 baseline).
//
// _mm_max_ps/_mm_max_pd(a, m) return m when a is NaN, so the running
// magnitude skips NaN lanes; NaN is recorded by the unordered compare.

inline void merge_i16_peak(I16Rule::Peak &peak, __m128i lo, __m128i hi)
{
    alignas(16) std::int16_t l[8], h[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(l), lo);
    _mm_store_si128(reinterpret_cast<__m128i *>(h), hi);
    for (int i = 0; i < 8; ++i) {
        peak.lo = l[i] < peak.lo ? l[i] : peak.lo;
        peak.hi = h[i] > peak.hi ? h[i] : peak.hi;
    }
}

inline void merge_float_peak(FloatPeak &peak, const double *m, int count, bool nan)
{
    for (int i = 0; i < count; ++i) {
        peak.max_abs = m[i] > peak.max_abs ? m[i] : peak.max_abs;
    }
    peak.nan |= nan;
}

template <bool WantPeak>
void i16_sse2(const char *s, char *d, ptrdiff_t n, I16Rule::Peak &peak)
{
    const __m128d scale = _mm_set1_pd(kI16Scale);
    __m128i lo = _mm_setzero_si128();
    __m128i hi = _mm_setzero_si128();
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * i));
        if constexpr (WantPeak) {
            lo = _mm_min_epi16(lo, v);
            hi = _mm_max_epi16(hi, v);
        }
        // Sign-extend to int32: put each int16 in the top half, shift down.
        const __m128i w0 = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i w1 = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm_storeu_pd(o + 0, _mm_mul_pd(_mm_cvtepi32_pd(w0), scale));
        _mm_storeu_pd(o + 2, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(w0, w0)), scale));
        _mm_storeu_pd(o + 4, _mm_mul_pd(_mm_cvtepi32_pd(w1), scale));
        _mm_storeu_pd(o + 6, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(w1, w1)), scale));
    }
    if constexpr (WantPeak) {
        merge_i16_peak(peak, lo, hi);
    }
    run_contig_scalar<I16Rule, WantPeak>(s + 2 * i, d + 8 * i, n - i, peak);
}

template <bool WantPeak>
void f32_sse2(const char *s, char *d, ptrdiff_t n, FloatPeak &peak)
{
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m0 = _mm_setzero_ps();
    __m128 m1 = _mm_setzero_ps();
    __m128 nan = _mm_setzero_ps();
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float *p = reinterpret_cast<const float *>(s + 4 * i);
        const __m128 v0 = _mm_loadu_ps(p);
        const __m128 v1 = _mm_loadu_ps(p + 4);
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm_storeu_pd(o + 0, _mm_cvtps_pd(v0));
        _mm_storeu_pd(o + 2, _mm_cvtps_pd(_mm_movehl_ps(v0, v0)));
        _mm_storeu_pd(o + 4, _mm_cvtps_pd(v1));
        _mm_storeu_pd(o + 6, _mm_cvtps_pd(_mm_movehl_ps(v1, v1)));
        if constexpr (WantPeak) {
            m0 = _mm_max_ps(_mm_and_ps(v0, abs_mask), m0);
            m1 = _mm_max_ps(_mm_and_ps(v1, abs_mask), m1);
            nan = _mm_or_ps(nan, _mm_cmpunord_ps(v0, v1));
        }
    }
    if constexpr (WantPeak) {
        alignas(16) double m[4];
        const __m128 mm = _mm_max_ps(m0, m1);
        _mm_store_pd(m, _mm_cvtps_pd(mm));
        _mm_store_pd(m + 2, _mm_cvtps_pd(_mm_movehl_ps(mm, mm)));
        merge_float_peak(peak, m, 4, _mm_movemask_ps(nan) != 0);
    }
    run_contig_scalar<F32Rule, WantPeak>(s + 4 * i, d + 8 * i, n - i, peak);
}

template <bool WantPeak>
void f64_sse2(const char *s, char *d, ptrdiff_t n, FloatPeak &peak)
{
    // max(-1, x) and min(1, x) with the bound first: the instructions return
    // the second operand (x) when either is NaN.
    const __m128d lo = _mm_set1_pd(-1.0);
    const __m128d hi = _mm_set1_pd(1.0);
    const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
    __m128d m0 = _mm_setzero_pd(), m1 = m0, m2 = m0, m3 = m0;
    __m128d nan = _mm_setzero_pd();
    ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const double *p = reinterpret_cast<const double *>(s + 8 * i);
        const __m128d c0 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_loadu_pd(p + 0)));
        const __m128d c1 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_loadu_pd(p + 2)));
        const __m128d c2 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_loadu_pd(p + 4)));
        const __m128d c3 = _mm_min_pd(hi, _mm_max_pd(lo, _mm_loadu_pd(p + 6)));
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm_storeu_pd(o + 0, c0);
        _mm_storeu_pd(o + 2, c1);
        _mm_storeu_pd(o + 4, c2);
        _mm_storeu_pd(o + 6, c3);
        if constexpr (WantPeak) {
            m0 = _mm_max_pd(_mm_and_pd(c0, abs_mask), m0);
            m1 = _mm_max_pd(_mm_and_pd(c1, abs_mask), m1);
            m2 = _mm_max_pd(_mm_and_pd(c2, abs_mask), m2);
            m3 = _mm_max_pd(_mm_and_pd(c3, abs_mask), m3);
            nan = _mm_or_pd(nan, _mm_or_pd(_mm_cmpunord_pd(c0, c1), _mm_cmpunord_pd(c2, c3)));
        }
    }
    if constexpr (WantPeak) {
        alignas(16) double m[2];
        _mm_store_pd(m, _mm_max_pd(_mm_max_pd(m0, m1), _mm_max_pd(m2, m3)));
        merge_float_peak(peak, m, 2, _mm_movemask_pd(nan) != 0);
    }
    run_contig_scalar<F64Rule, WantPeak>(s + 8 * i, d + 8 * i, n - i, peak);
}

// ---------------------------------------------------------------------------
// AVX2 contiguous loops, selected at run time.

#define DREVANT_AVX2 [[gnu::target("avx2")]]

DREVANT_AVX2 inline void merge_i16_peak_avx2(I16Rule::Peak &peak, __m256i lo, __m256i hi)
{
    merge_i16_peak(peak,
                   _mm_min_epi16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
                   _mm_max_epi16(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
}

template <bool WantPeak>
DREVANT_AVX2 void i16_avx2(const char *s, char *d, ptrdiff_t n, I16Rule::Peak &peak)
{
    const __m256d scale = _mm256_set1_pd(kI16Scale);
    __m256i lo = _mm256_setzero_si256();
    __m256i hi = _mm256_setzero_si256();
    ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 2 * i));
        if constexpr (WantPeak) {
            lo = _mm256_min_epi16(lo, v);
            hi = _mm256_max_epi16(hi, v);
        }
        const __m128i a = _mm256_castsi256_si128(v);
        const __m128i b = _mm256_extracti128_si256(v, 1);
        const __m256d y0 = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(a));
        const __m256d y1 = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(a, a)));
        const __m256d y2 = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(b));
        const __m256d y3 = _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_unpackhi_epi64(b, b)));
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm256_storeu_pd(o + 0, _mm256_mul_pd(y0, scale));
        _mm256_storeu_pd(o + 4, _mm256_mul_pd(y1, scale));
        _mm256_storeu_pd(o + 8, _mm256_mul_pd(y2, scale));
        _mm256_storeu_pd(o + 12, _mm256_mul_pd(y3, scale));
    }
    if constexpr (WantPeak) {
        merge_i16_peak_avx2(peak, lo, hi);
    }
    run_contig_scalar<I16Rule, WantPeak>(s + 2 * i, d + 8 * i, n - i, peak);
}

template <bool WantPeak>
DREVANT_AVX2 void f32_avx2(const char *s, char *d, ptrdiff_t n, FloatPeak &peak)
{
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m0 = _mm256_setzero_ps();
    __m256 m1 = _mm256_setzero_ps();
    __m256 nan = _mm256_setzero_ps();
    ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const float *p = reinterpret_cast<const float *>(s + 4 * i);
        const __m256 v0 = _mm256_loadu_ps(p);
        const __m256 v1 = _mm256_loadu_ps(p + 8);
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm256_storeu_pd(o + 0, _mm256_cvtps_pd(_mm256_castps256_ps128(v0)));
        _mm256_storeu_pd(o + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(v0, 1)));
        _mm256_storeu_pd(o + 8, _mm256_cvtps_pd(_mm256_castps256_ps128(v1)));
        _mm256_storeu_pd(o + 12, _mm256_cvtps_pd(_mm256_extractf128_ps(v1, 1)));
        if constexpr (WantPeak) {
            m0 = _mm256_max_ps(_mm256_and_ps(v0, abs_mask), m0);
            m1 = _mm256_max_ps(_mm256_and_ps(v1, abs_mask), m1);
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(v0, v1, _CMP_UNORD_Q));
        }
    }
    if constexpr (WantPeak) {
        alignas(32) double m[8];
        const __m256 mm = _mm256_max_ps(m0, m1);
        _mm256_store_pd(m, _mm256_cvtps_pd(_mm256_castps256_ps128(mm)));
        _mm256_store_pd(m + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(mm, 1)));
        merge_float_peak(peak, m, 8, _mm256_movemask_ps(nan) != 0);
    }
    run_contig_scalar<F32Rule, WantPeak>(s + 4 * i, d + 8 * i, n - i, peak);
}

template <bool WantPeak>
DREVANT_AVX2 void f64_avx2(const char *s, char *d, ptrdiff_t n, FloatPeak &peak)
{
    const __m256d lo = _mm256_set1_pd(-1.0);
    const __m256d hi = _mm256_set1_pd(1.0);
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d m0 = _mm256_setzero_pd(), m1 = m0, m2 = m0, m3 = m0;
    __m256d nan = _mm256_setzero_pd();
    ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const double *p = reinterpret_cast<const double *>(s + 8 * i);
        const __m256d c0 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_loadu_pd(p + 0)));
        const __m256d c1 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_loadu_pd(p + 4)));
        const __m256d c2 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_loadu_pd(p + 8)));
        const __m256d c3 = _mm256_min_pd(hi, _mm256_max_pd(lo, _mm256_loadu_pd(p + 12)));
        double *o = reinterpret_cast<double *>(d + 8 * i);
        _mm256_storeu_pd(o + 0, c0);
        _mm256_storeu_pd(o + 4, c1);
        _mm256_storeu_pd(o + 8, c2);
        _mm256_storeu_pd(o + 12, c3);
        if constexpr (WantPeak) {
            m0 = _mm256_max_pd(_mm256_and_pd(c0, abs_mask), m0);
            m1 = _mm256_max_pd(_mm256_and_pd(c1, abs_mask), m1);
            m2 = _mm256_max_pd(_mm256_and_pd(c2, abs_mask), m2);
            m3 = _mm256_max_pd(_mm256_and_pd(c3, abs_mask), m3);
            nan = _mm256_or_pd(nan, _mm256_or_pd(_mm256_cmp_pd(c0, c1, _CMP_UNORD_Q),
                                                 _mm256_cmp_pd(c2, c3, _CMP_UNORD_Q)));
        }
    }
    if constexpr (WantPeak) {
        alignas(32) double m[4];
        _mm256_store_pd(m, _mm256_max_pd(_mm256_max_pd(m0, m1), _mm256_max_pd(m2, m3)));
        merge_float_peak(peak, m, 4, _mm256_movemask_pd(nan) != 0);
    }
    run_contig_scalar<F64Rule, WantPeak>(s + 8 * i, d + 8 * i, n - i, peak);
}

#undef DREVANT_AVX2

// Building with DREVANT_AUDIO_NO_AVX2 defined keeps to the SSE2 loops (used to
// test them on AVX2 machines).
bool have_avx2() noexcept
{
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

template <class R, bool WantPeak>
ContigFn<R, WantPeak> pick_contig() noexcept
{
#if DREVANT_AUDIO_X86
    const bool avx2 = have_avx2();
    if constexpr (std::is_same_v<R, I16Rule>) {
        return avx2 ? i16_avx2<WantPeak> : i16_sse2<WantPeak>;
    }
    else if constexpr (std::is_same_v<R, F32Rule>) {
        return avx2 ? f32_avx2<WantPeak> : f32_sse2<WantPeak>;
    }
    else {
        return avx2 ? f64_avx2<WantPeak> : f64_sse2<WantPeak>;
    }
#else
    return run_contig_scalar<R, WantPeak>;
#endif
}

// ---------------------------------------------------------------------------
// Layout reduction

struct Axis {
    ptrdiff_t n;
    ptrdiff_t ss;  // source byte stride
    ptrdiff_t ds;  // destination byte stride
};

struct Layout {
    const char *src;
    char *dst;
    int ndim;  // after reduction; 0 means a single element
    Axis axes[kMaxDims];  // outermost first
};

ptrdiff_t magnitude(ptrdiff_t v) { return v < 0 ? -v : v; }

// Reduces the caller's layout into `out`.  Returns false for an empty array.
bool reduce_layout(const char *src, const ptrdiff_t *src_strides, char *dst,
                   const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim,
                   ptrdiff_t src_item, Layout &out)
{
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
        Axis a{shape[i], src_strides[i], dst_strides[i]};
        if (a.ds < 0 && a.ss <= 0) {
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
        }
        else {
            out.axes[++m] = inner;
        }
    }

    out.src = src;
    out.dst = dst;
    out.ndim = k == 0 ? 0 : m + 1;
    return true;
}

// ---------------------------------------------------------------------------
// Driver

template <class R, bool WantPeak>
double run(const Layout &lay) noexcept
{
    using T = typename R::T;
    typename R::Peak peak;

    if (lay.ndim == 0) {
        run_strided<R, WantPeak>(lay.src, 0, lay.dst, 0, 1, peak);
        return WantPeak ? peak.result() : 0.0;
    }

    const Axis &in = lay.axes[lay.ndim - 1];
    const bool contig = in.ss == ptrdiff_t(sizeof(T)) && in.ds == ptrdiff_t(sizeof(double));
    const ContigFn<R, WantPeak> contig_fn = contig ? pick_contig<R, WantPeak>() : nullptr;

    // Odometer over the outer axes, tracked as byte offsets from the bases.
    const int outer = lay.ndim - 1;
    ptrdiff_t idx[kMaxDims];
    for (int j = 0; j < outer; ++j) {
        idx[j] = 0;
    }
    ptrdiff_t so = 0;
    ptrdiff_t dof = 0;
    for (;;) {
        if (contig) {
            contig_fn(lay.src + so, lay.dst + dof, in.n, peak);
        }
        else {
            run_strided<R, WantPeak>(lay.src + so, in.ss, lay.dst + dof, in.ds, in.n, peak);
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
            break;
        }
    }
    return WantPeak ? peak.result() : 0.0;
}

template <class R>
double run_rule(const Layout &lay, bool want_peak) noexcept
{
    return want_peak ? run<R, true>(lay) : run<R, false>(lay);
}

ptrdiff_t item_size(Elem elem)
{
    switch (elem) {
        case Elem::I16:
            return 2;
        case Elem::F32:
            return 4;
        case Elem::F64:
            return 8;
    }
    return 0;
}

}  // namespace

double convert(Elem elem, const char *src, const ptrdiff_t *src_strides, char *dst,
               const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim,
               bool want_peak) noexcept
{
    const ptrdiff_t item = item_size(elem);
    if (item == 0 || ndim < 0 || ndim > kMaxDims) {
        return kNaN;
    }
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] < 0) {
            return kNaN;
        }
    }

    Layout lay;
    if (!reduce_layout(src, src_strides, dst, dst_strides, shape, ndim, item, lay)) {
        return 0.0;
    }
    switch (elem) {
        case Elem::I16:
            return run_rule<I16Rule>(lay, want_peak);
        case Elem::F32:
            return run_rule<F32Rule>(lay, want_peak);
        case Elem::F64:
            return run_rule<F64Rule>(lay, want_peak);
    }
    return kNaN;
}

}  // namespace drevant::audio
