// The audio kernel's element rules and inner loops, written once for every
// instruction set. Internal to the kernel (audio_kernel.h is its interface):
// included by audio_kernel.cpp, the baseline loops (SSE2 on x86-64, scalar
// elsewhere), and by audio_kernel_avx2.cpp, which the build compiles for AVX2
// (cmake/audio_kernel.cmake). Each defines DREVANT_KERNEL_ISA first, the
// namespace its copy of the loops lives in.
//
// A translation unit compiled for AVX2 may put AVX2 instructions into every
// function it emits, and of the copies of one inline function or template
// that several units emit the linker keeps one. So that no copy made for
// AVX2 can stand in for a baseline one, everything here that emits code lies
// in the namespace of its instruction set, and none of it calls a library
// function that could be emitted out of line (std::min, std::fabs and
// std::isnan are inline functions of the library: the loops use their own,
// or builtins). What is shared between the units is data only: the peak
// state and the table of loops.
#pragma once

#include "core/constants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifndef DREVANT_KERNEL_ISA
#error "define DREVANT_KERNEL_ISA (the loops' namespace) before including audio_kernel_loops.h"
#endif

// The vector loops need GCC's or clang's vector intrinsics and builtins;
// any other compiler gets the scalar loops.
#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define DREVANT_KERNEL_X86 1
#include <immintrin.h>
#else
#define DREVANT_KERNEL_X86 0
#endif

namespace drevant::audio_kernel {

using std::ptrdiff_t;

// ---------------------------------------------------------------------------
// Shared between the instruction sets: data only.

// Peak state, in a form each loop can update without branches.
struct I16Peak {  // running integer min and max, scaled once at the end
    int lo = 0;
    int hi = 0;
};
struct FloatPeak {             // for float32 and float64
    double max_abs = 0.0;      // largest |value| over non-NaN values
    bool nan = false;          // any NaN seen
    ptrdiff_t non_finite = 0;  // how many values are NaN or infinite
};

// The contiguous loops of one element type (both sides contiguous): the
// conversion without and with the peak, and peak_below.
template <class Peak, class Bound>
struct ElemLoops {
    void (*convert)(const char *s, char *d, ptrdiff_t n, Peak &peak);
    void (*convert_peak)(const char *s, char *d, ptrdiff_t n, Peak &peak);
    bool (*below)(const char *s, ptrdiff_t n, Bound bound);
};

// The loops of one instruction set.
struct Loops {
    ElemLoops<I16Peak, int> i16;
    ElemLoops<FloatPeak, float> f32;
    ElemLoops<FloatPeak, double> f64;
};

#if DREVANT_KERNEL_X86
// The loops compiled for AVX2 (audio_kernel_avx2.cpp).
extern const Loops kAvx2Loops;
#endif

namespace DREVANT_KERNEL_ISA {

// |x|, NaN and the smaller of two, as this namespace's own functions.
#if defined(__GNUC__)
inline float abs_of(float x) { return __builtin_fabsf(x); }
inline double abs_of(double x) { return __builtin_fabs(x); }
#else
inline float abs_of(float x) { return x < 0.0f ? -x : x == 0.0f ? 0.0f : x; }
inline double abs_of(double x) { return x < 0.0 ? -x : x == 0.0 ? 0.0 : x; }
#endif
inline bool is_nan(double x) { return x != x; }
inline ptrdiff_t smaller(ptrdiff_t a, ptrdiff_t b) { return b < a ? b : a; }

// ---------------------------------------------------------------------------
// Element rules
//
// Each rule gives the conversion of one sample and the peak update; for
// peak_below, quiet(x, b) holds exactly when the converted |x| is below the
// threshold t whose bound b (in the sample's own type) audio_kernel.cpp
// computes, and never for NaN.

inline constexpr double kMaxFinite = 1.7976931348623157e308;

inline void track_float(FloatPeak &p, double y) {
    const double a = abs_of(y);
    p.max_abs = a > p.max_abs ? a : p.max_abs;
    p.nan |= is_nan(y);
    p.non_finite += !(a <= kMaxFinite);
}

struct I16Rule {
    using T = std::int16_t;
    using Bound = int;  // quiet: -bound <= x <= bound
    using Peak = I16Peak;

    static double apply(T x) { return double(x) * kInt16Scale; }
    static void track(Peak &p, T x, double) {
        p.lo = x < p.lo ? x : p.lo;
        p.hi = x > p.hi ? x : p.hi;
    }
    static bool quiet(T x, Bound b) { return x >= -b && x <= b; }
};

struct F32Rule {
    using T = float;
    using Bound = float;  // quiet: |x| < bound
    using Peak = FloatPeak;

    static double apply(T x) { return double(x); }
    static void track(Peak &p, T, double y) { track_float(p, y); }
    static bool quiet(T x, Bound b) { return abs_of(x) < b; }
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
    static void track(Peak &p, T, double y) { track_float(p, y); }
    static bool quiet(T x, Bound b) { return abs_of(x) < b; }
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

// The scalar loops as a table, for the builds without vector loops.
constexpr Loops scalar_loops() {
    return {{run_contig_scalar<I16Rule, false>, run_contig_scalar<I16Rule, true>,
             below_contig_scalar<I16Rule>},
            {run_contig_scalar<F32Rule, false>, run_contig_scalar<F32Rule, true>,
             below_contig_scalar<F32Rule>},
            {run_contig_scalar<F64Rule, false>, run_contig_scalar<F64Rule, true>,
             below_contig_scalar<F64Rule>}};
}

#if DREVANT_KERNEL_X86

// ---------------------------------------------------------------------------
// Vector traits: what the loops below take as V.
//
// One register of each element type (F64, F32, I16) of kBytes bytes, and the
// operations the loops use.  Loads and stores are unaligned.  max_f64 and
// max_f32 return their second operand when either is NaN, so max(|x|, m)
// leaves the running magnitude m alone for a NaN lane; min_f64 likewise.
// unord_* and nlt_* give all-ones lanes where true; nlt(a, b) is "not a < b",
// true for NaN.  count_f32 and count_f64 add one to the lanes of a Counts
// register (32-bit lanes for float32 masks, 64-bit ones for float64) where
// a mask lane is all ones.  widen_* convert a register's lanes to doubles, in lane
// order, into as many F64 registers as that takes.  Each unit defines its
// traits (Sse2 in audio_kernel.cpp, Avx2 in audio_kernel_avx2.cpp), every
// operation DREVANT_INLINE.

#define DREVANT_INLINE [[gnu::always_inline]] static inline

// ---------------------------------------------------------------------------
// Lane reductions, through memory: they run once per call (or per block of
// peak_below), not per register.

template <class V>
DREVANT_INLINE void merge_i16_peak(I16Peak &peak, const typename V::I16 &lo,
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

// The lanes of counts made by count_f32 (32-bit) or count_f64 (64-bit).
template <class V>
DREVANT_INLINE void merge_f32_count(FloatPeak &peak, const typename V::Counts &c) {
    constexpr ptrdiff_t kLanes = V::kBytes / 4;
    std::uint32_t lanes[kLanes];
    V::store_counts(reinterpret_cast<char *>(lanes), c);
    for (ptrdiff_t i = 0; i < kLanes; ++i) {
        peak.non_finite += ptrdiff_t(lanes[i]);
    }
}

template <class V>
DREVANT_INLINE void merge_f64_count(FloatPeak &peak, const typename V::Counts &c) {
    constexpr ptrdiff_t kLanes = V::kBytes / 8;
    std::uint64_t lanes[kLanes];
    V::store_counts(reinterpret_cast<char *>(lanes), c);
    for (ptrdiff_t i = 0; i < kLanes; ++i) {
        peak.non_finite += ptrdiff_t(lanes[i]);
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
DREVANT_INLINE void convert_i16(const char *s, char *d, ptrdiff_t n, I16Peak &peak) {
    constexpr ptrdiff_t kStep = V::kBytes / 2;  // samples per register
    const typename V::F64 scale = V::set_f64(kInt16Scale);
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
    // 32-bit lanes count the non-finite values: merged before they can
    // overflow: after at most kCountSpan steps.
    constexpr ptrdiff_t kCountSpan = ptrdiff_t{1} << 30;
    const typename V::F32 inf = V::set_f32(__builtin_inff());
    typename V::F32 m0 = V::zero_f32();
    typename V::F32 m1 = V::zero_f32();
    typename V::F32 nan = V::zero_f32();
    ptrdiff_t i = 0;
    while (i + kStep <= n) {
        const ptrdiff_t end = i + smaller((n - i) / kStep, kCountSpan) * kStep;
        typename V::Counts bad = V::zero_counts();
        for (; i < end; i += kStep) {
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
                const typename V::F32 a0 = V::abs_f32(v0);
                const typename V::F32 a1 = V::abs_f32(v1);
                m0 = V::max_f32(a0, m0);
                m1 = V::max_f32(a1, m1);
                nan = V::or_f32(nan, V::unord_f32(v0, v1));
                bad = V::count_f32(V::count_f32(bad, V::nlt_f32(a0, inf)), V::nlt_f32(a1, inf));
            }
        }
        if constexpr (WantPeak) {
            merge_f32_count<V>(peak, bad);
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
    // Clamped values are never infinite: the NaN lanes are the non-finite
    // ones, and their count says whether there was a NaN.
    const typename V::F64 lo = V::set_f64(-1.0);
    const typename V::F64 hi = V::set_f64(1.0);
    typename V::F64 m[4] = {V::zero_f64(), V::zero_f64(), V::zero_f64(), V::zero_f64()};
    typename V::Counts bad = V::zero_counts();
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
                bad = V::count_f64(bad, V::unord_f64(c[k], c[k]));
            }
        }
    }
    if constexpr (WantPeak) {
        const ptrdiff_t before = peak.non_finite;
        merge_f64_count<V>(peak, bad);
        merge_f64_peak<V>(peak, V::max_f64(V::max_f64(m[0], m[1]), V::max_f64(m[2], m[3])),
                          peak.non_finite != before);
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
        const ptrdiff_t end = i + smaller((n - i) / kLanes, kBlock) * kLanes;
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
        const ptrdiff_t end = i + smaller((n - i) / kLanes, kBlock) * kLanes;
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
        const ptrdiff_t end = i + smaller((n - i) / kLanes, kBlock) * kLanes;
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

// The loops over traits V, as a table.
template <class V, class R, bool WantPeak>
void convert_loop(const char *s, char *d, ptrdiff_t n, typename R::Peak &peak) {
    convert_contig<V, R, WantPeak>(s, d, n, peak);
}

template <class V, class R>
bool below_loop(const char *s, ptrdiff_t n, typename R::Bound bound) {
    return below_contig<V, R>(s, n, bound);
}

template <class V>
constexpr Loops vector_loops() {
    return {
        {convert_loop<V, I16Rule, false>, convert_loop<V, I16Rule, true>, below_loop<V, I16Rule>},
        {convert_loop<V, F32Rule, false>, convert_loop<V, F32Rule, true>, below_loop<V, F32Rule>},
        {convert_loop<V, F64Rule, false>, convert_loop<V, F64Rule, true>, below_loop<V, F64Rule>}};
}

#endif  // DREVANT_KERNEL_X86

}  // namespace DREVANT_KERNEL_ISA
}  // namespace drevant::audio_kernel
