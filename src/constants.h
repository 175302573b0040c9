// Values that both the plain C++ kernels and the Python side use, stated
// once. Plain C++: no Python headers.
#pragma once

namespace drevant {

// The silence gate: a streaming chunk that is not final with a peak below
// this is dropped.
inline constexpr double kSilence = 0.01;

// The scale of int16 samples, 2**-15 (exact).
inline constexpr double kInt16Scale = 3.0517578125e-05;

}  // namespace drevant
