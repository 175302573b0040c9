// Audio sample normalisation kernel (see audio_kernel.h).
//
// Layout: the array is first reduced to as few loops as possible (length-1
// axes dropped, axes walked backwards in both arrays flipped, axes ordered by
// stride, mergeable neighbours collapsed), then walked as an outer odometer
// around one inner run.  Inner runs with both sides contiguous go to SIMD
// loops; the rest use a scalar loop.
//
// The SIMD loops (audio_kernel_loops.h) are written once, over a traits type
// that supplies one vector register of each element type and the operations
// on it (Sse2, here: the x86-64 baseline, 16-byte registers; Avx2, in
// audio_kernel_avx2.cpp, compiled for AVX2: 32-byte registers).  Each loop
// reads its lane counts from the traits, so one text serves both widths.
// Each instruction set's loops form a table; use_loops picks one, once, at
// module exec, and every call goes through it.
//
// The peak is kept in a form each loop can update without branches:
//   int16: running integer min and max, scaled once at the end (exact: the
//          scale is a power of two);
//   float: running max of |x| that skips NaN lanes, plus a separate NaN flag
//          and a count of the NaN and infinite values (per-lane counters,
//          summed at the end).
//
// peak_below reads the source only: it compares each sample with a bound
// in the sample's own type that gives the same answer as comparing the
// converted value with the threshold, and stops at the first block that
// holds a sample at or above it.

#include "audio/audio_kernel.h"

#define DREVANT_KERNEL_ISA baseline
#include "audio/audio_kernel_loops.h"

#include <atomic>
#include <cmath>
#include <limits>

namespace drevant::audio_kernel {

#if DREVANT_KERNEL_X86
namespace baseline {

// 16-byte registers: SSE2, which every x86-64 processor has.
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

    using Counts = __m128i;
    DREVANT_INLINE Counts zero_counts() { return _mm_setzero_si128(); }
    DREVANT_INLINE Counts count_f32(Counts c, F32 m) {
        return _mm_sub_epi32(c, _mm_castps_si128(m));
    }
    DREVANT_INLINE Counts count_f64(Counts c, F64 m) {
        return _mm_sub_epi64(c, _mm_castpd_si128(m));
    }
    DREVANT_INLINE void store_counts(char *p, Counts c) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), c);
    }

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

}  // namespace baseline
#endif

namespace {

using namespace baseline;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// The loops in use

#if DREVANT_KERNEL_X86
constexpr Loops kBaselineLoops = vector_loops<Sse2>();
#else
constexpr Loops kBaselineLoops = scalar_loops();
#endif

// Set by use_loops (at module exec, before any call); the baseline until then.
std::atomic<const Loops *> g_loops{&kBaselineLoops};

template <class R>
const ElemLoops<typename R::Peak, typename R::Bound> &loops_for() noexcept {
    const Loops &l = *g_loops.load(std::memory_order_relaxed);
    if constexpr (std::is_same_v<R, I16Rule>) {
        return l.i16;
    } else if constexpr (std::is_same_v<R, F32Rule>) {
        return l.f32;
    } else {
        return l.f64;
    }
}

// ---------------------------------------------------------------------------
// Peaks and bounds

double peak_result(const I16Peak &p) { return double(-p.lo > p.hi ? -p.lo : p.hi) * kInt16Scale; }
double peak_result(const FloatPeak &p) { return p.nan ? kNaN : p.max_abs; }

ptrdiff_t non_finite_of(const I16Peak &) { return 0; }
ptrdiff_t non_finite_of(const FloatPeak &p) { return p.non_finite; }

// The peak of a finished pass, with its count of non-finite values.
template <class Peak>
double finish(const Peak &p, ptrdiff_t *non_finite) {
    if (non_finite != nullptr) {
        *non_finite = non_finite_of(p);
    }
    return peak_result(p);
}

// The bound of each rule for a threshold t (0 < t <= 1): quiet(x, bound(t))
// holds exactly when the converted |x| is below t.
template <class R>
typename R::Bound bound_for(double t) {
    if constexpr (std::is_same_v<R, I16Rule>) {
        // |x| * 2**-15 < t exactly when |x| < t * 2**15 (exact), that is when
        // |x| is at most the largest integer below t * 2**15.
        return int(std::ceil(t * 32768.0)) - 1;
    } else if constexpr (std::is_same_v<R, F32Rule>) {
        // The smallest float whose double is not below t: every float below
        // it converts to a double below t, and it and every float above do
        // not.
        float f = float(t);
        if (double(f) < t) {
            f = std::nextafter(f, std::numeric_limits<float>::infinity());
        }
        return f;
    } else {
        // Clamping changes only magnitudes above 1, which are not below
        // t <= 1 before or after.
        return t;
    }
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

// Phase 1: whether any axis has length 0 (the array is empty).
bool any_empty(const ptrdiff_t *shape, int ndim) {
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 0) {
            return true;
        }
    }
    return false;
}

// Phase 2: the axes that matter, into lay.axes, moving lay.src and lay.dst
// to the start of each axis that is walked backwards in both arrays, which
// is then walked forwards. Length-1 axes are dropped, and without a
// destination (dst_strides null) so are axes that repeat one element
// (stride 0), and every axis is walked forwards. Returns how many were kept.
int keep_axes(const ptrdiff_t *src_strides, const ptrdiff_t *dst_strides, const ptrdiff_t *shape,
              int ndim, Layout &lay) {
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
                lay.src += (a.n - 1) * a.ss;
                a.ss = -a.ss;
            }
        } else if (a.ds < 0 && a.ss <= 0) {
            lay.src += (a.n - 1) * a.ss;
            lay.dst += (a.n - 1) * a.ds;
            a.ss = -a.ss;
            a.ds = -a.ds;
        }
        lay.axes[k++] = a;
    }
    return k;
}

// Phase 3: the k axes ordered by decreasing stride (in elements, both arrays
// counted), so that the innermost loop is the one with the smallest steps.
// Insertion sort: k is tiny and usually already ordered.
void order_axes(Axis *axes, int k, ptrdiff_t src_item) {
    const auto weight = [src_item](const Axis &a) {
        return magnitude(a.ss) / src_item + magnitude(a.ds) / ptrdiff_t(sizeof(double));
    };
    for (int i = 1; i < k; ++i) {
        const Axis a = axes[i];
        int j = i;
        for (; j > 0 && weight(axes[j - 1]) < weight(a); --j) {
            axes[j] = axes[j - 1];
        }
        axes[j] = a;
    }
}

// Phase 4: each axis merged into its outer neighbour when the pair is one
// even run in both arrays. Returns how many axes are left (0 for k == 0: a
// single element).
int merge_axes(Axis *axes, int k) {
    if (k == 0) {
        return 0;
    }
    int m = 0;
    for (int i = 1; i < k; ++i) {
        Axis &outer = axes[m];
        const Axis &inner = axes[i];
        if (outer.ss == inner.ss * inner.n && outer.ds == inner.ds * inner.n) {
            outer = Axis{outer.n * inner.n, inner.ss, inner.ds};
        } else {
            axes[++m] = inner;
        }
    }
    return m + 1;
}

// Reduces the caller's layout into `out`.  Returns false for an empty array.
// Without a destination (dst and dst_strides null) only the set of source
// elements matters, not their order.
bool reduce_layout(const char *src, const ptrdiff_t *src_strides, char *dst,
                   const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim,
                   ptrdiff_t src_item, Layout &out) {
    if (any_empty(shape, ndim)) {
        return false;
    }
    out.src = src;
    out.dst = dst;
    const int k = keep_axes(src_strides, dst_strides, shape, ndim, out);
    order_axes(out.axes, k, src_item);
    out.ndim = merge_axes(out.axes, k);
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
double run(const Layout &lay, ptrdiff_t *non_finite) noexcept {
    using T = typename R::T;
    typename R::Peak peak;

    if (lay.ndim == 0) {
        run_strided<R, WantPeak>(lay.src, 0, lay.dst, 0, 1, peak);
        return WantPeak ? finish(peak, non_finite) : 0.0;
    }

    const Axis &in = lay.axes[lay.ndim - 1];
    const bool contig = in.ss == ptrdiff_t(sizeof(T)) && in.ds == ptrdiff_t(sizeof(double));
    const auto contig_fn =
        contig ? (WantPeak ? loops_for<R>().convert_peak : loops_for<R>().convert) : nullptr;
    for_each_run(lay, [&](ptrdiff_t so, ptrdiff_t dof) {
        if (contig) {
            contig_fn(lay.src + so, lay.dst + dof, in.n, peak);
        } else {
            run_strided<R, WantPeak>(lay.src + so, in.ss, lay.dst + dof, in.ds, in.n, peak);
        }
        return true;
    });
    return WantPeak ? finish(peak, non_finite) : 0.0;
}

template <class R>
double run_rule(const Layout &lay, bool want_peak, ptrdiff_t *non_finite) noexcept {
    return want_peak ? run<R, true>(lay, non_finite) : run<R, false>(lay, nullptr);
}

template <class R>
bool below(const Layout &lay, double threshold) noexcept {
    using T = typename R::T;
    const typename R::Bound bound = bound_for<R>(threshold);

    if (lay.ndim == 0) {
        return below_strided<R>(lay.src, 0, 1, bound);
    }

    const Axis &in = lay.axes[lay.ndim - 1];
    const bool contig = in.ss == ptrdiff_t(sizeof(T));
    const auto contig_fn = contig ? loops_for<R>().below : nullptr;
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
               const ptrdiff_t *dst_strides, const ptrdiff_t *shape, int ndim, bool want_peak,
               ptrdiff_t *non_finite) noexcept {
    if (!valid(elem, shape, ndim)) {
        return kNaN;
    }
    Layout lay;
    if (!reduce_layout(src, src_strides, dst, dst_strides, shape, ndim, item_size(elem), lay)) {
        if (want_peak && non_finite != nullptr) {
            *non_finite = 0;
        }
        return 0.0;
    }
    switch (elem) {
    case Elem::I16: return run_rule<I16Rule>(lay, want_peak, non_finite);
    case Elem::F32: return run_rule<F32Rule>(lay, want_peak, non_finite);
    case Elem::F64: return run_rule<F64Rule>(lay, want_peak, non_finite);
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

Isa use_loops(Isa most) noexcept {
    const Loops *loops = &kBaselineLoops;
#if DREVANT_KERNEL_X86
    if (most == Isa::Avx2 && __builtin_cpu_supports("avx2")) {
        loops = &kAvx2Loops;
    }
#else
    (void)most;
#endif
    g_loops.store(loops, std::memory_order_relaxed);
    return loops == &kBaselineLoops ? Isa::Baseline : Isa::Avx2;
}

}  // namespace drevant::audio_kernel
