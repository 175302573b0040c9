// The audio kernel's entry points as extern "C" functions, for the kernel
// check (audio_kernel_check.py) to call through ctypes.
#include "audio/audio_kernel.h"

#include <chrono>
#include <cstddef>

using drevant::audio_kernel::Elem;
using drevant::audio_kernel::Isa;

// Picks the loops (0: baseline, 1: AVX2 when the processor has it); returns
// the set picked.
extern "C" int ak_use_loops(int most) {
    return drevant::audio_kernel::use_loops(most == 0 ? Isa::Baseline : Isa::Avx2) == Isa::Avx2;
}

// non_finite may be null.
extern "C" double ak_convert(int elem, const char *src, const std::ptrdiff_t *ss, char *dst,
                             const std::ptrdiff_t *ds, const std::ptrdiff_t *shape, int ndim,
                             int want_peak, std::ptrdiff_t *non_finite) {
    return drevant::audio_kernel::convert(static_cast<Elem>(elem), src, ss, dst, ds, shape, ndim,
                                          want_peak != 0, non_finite);
}

extern "C" int ak_below(int elem, const char *src, const std::ptrdiff_t *ss,
                        const std::ptrdiff_t *shape, int ndim, double threshold) {
    return drevant::audio_kernel::peak_below(static_cast<Elem>(elem), src, ss, shape, ndim,
                                             threshold)
               ? 1
               : 0;
}

// Times `reps` contiguous 1-D conversions of n elements; ns per call in out.
extern "C" void ak_time(int elem, const char *src, char *dst, std::ptrdiff_t n, int want_peak,
                        int reps, double *out) {
    const std::ptrdiff_t item = elem == 0 ? 2 : elem == 1 ? 4 : 8;
    const std::ptrdiff_t ss[1] = {item};
    const std::ptrdiff_t ds[1] = {8};
    const std::ptrdiff_t shape[1] = {n};
    volatile double sink = 0.0;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        sink = drevant::audio_kernel::convert(static_cast<Elem>(elem), src, ss, dst, ds, shape, 1,
                                              want_peak != 0);
        const auto t1 = std::chrono::steady_clock::now();
        out[r] = std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    (void)sink;
}
