// Values that both the plain C++ kernels and the Python side use, stated
// once. Plain C++: no Python headers.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>

namespace drevant {

// The silence gate: a streaming chunk that is not final with a peak below
// this is dropped.
inline constexpr double kSilence = 0.01;

// The scale of int16 samples, 2**-15 (exact).
inline constexpr double kInt16Scale = 3.0517578125e-05;

// The one-to-one punctuation replacements applied before lower-casing for
// loose matching (full-width and typographic marks to ASCII), in folding
// order: each mark and what it becomes.
inline constexpr std::pair<char32_t, char32_t> kFoldedMarks[] = {
    {U'\u3002', U'.'},  {U'\uff0c', U','}, {U'\u3001', U','}, {U'\uff1f', U'?'}, {U'\uff01', U'!'},
    {U'\uff1a', U':'},  {U'\uff1b', U';'}, {U'\u201c', U'"'}, {U'\u201d', U'"'}, {U'\u2018', U'\''},
    {U'\u2019', U'\''}, {U'\uff08', U'('}, {U'\uff09', U')'}, {U'\u3010', U'['}, {U'\u3011', U']'},
};
inline constexpr std::size_t kFoldedMarkCount = std::size(kFoldedMarks);

}  // namespace drevant
