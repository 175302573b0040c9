// Text primitives of the sentence timestamp repair, on code points.
//
// Nothing here knows about Python objects: the character classes, the
// punctuation folding used for loose matching, the mapping from text
// positions to word timestamp indices, white-space strip bounds, and the
// substring searcher that locates sentences in the item's text.
#pragma once

#include "core/constants.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drevant::repair_kernel {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// A character that carries a word timestamp: a CJK Unified Ideograph
// (U+4E00..U+9FFF), an ASCII letter or an ASCII digit.
constexpr bool is_content_char(char32_t c) noexcept {
    return (c >= U'\u4e00' && c <= U'\u9fff') || (c >= U'a' && c <= U'z') ||
           (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

constexpr bool is_ascii_letter(char32_t c) noexcept {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// White space as str.isspace() and str.strip() see it (Unicode 15.0):
// bidirectional classes WS, B and S, and general category Zs.
constexpr bool is_space(char32_t c) noexcept {
    if (c <= U' ') {
        return (c >= U'\t' && c <= U'\r') || (c >= U'\x1c' && c <= U' ');
    }
    if (c < U'\x85') {
        return false;
    }
    switch (c) {
    case U'\x85':
    case U'\xa0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202f':
    case U'\u205f':
    case U'\u3000': return true;
    default: return c >= U'\u2000' && c <= U'\u200a';
    }
}

// kFoldedMarks (constants.h) by a one-byte hash of the mark, for
// fold_punctuation: made from that table while the program is compiled,
// which fails to compile should two marks share a slot.
struct FoldSlot {
    char32_t mark = 0;
    char32_t replacement = 0;
};
constexpr std::size_t fold_slot(char32_t c) noexcept { return (c ^ (c >> 8)) & 0xFF; }
inline constexpr auto fold_slots = [] {
    std::array<FoldSlot, 256> slots{};
    for (const auto &[mark, replacement] : kFoldedMarks) {
        FoldSlot &slot = slots[fold_slot(mark)];
        if (slot.mark != 0) {
            throw "two folded marks share a slot";
        }
        slot = {mark, replacement};
    }
    return slots;
}();

// One character folded for loose matching: a mark of kFoldedMarks becomes
// its replacement, any other character stays.
constexpr char32_t fold_punctuation(char32_t c) noexcept {
    const FoldSlot &slot = fold_slots[fold_slot(c)];
    return slot.mark == c ? slot.replacement : c;
}

// Characters whose str.lower() is themselves unless they are ASCII capitals:
// ASCII, general punctuation, the CJK blocks U+3000..U+9FFF (symbols, kana,
// ideographs; none has a case) and the full-width forms other than the
// full-width Latin letters.
constexpr bool lower_is_ascii_only(char32_t c) noexcept {
    return c < 0x80 || (c >= 0x2000 && c <= 0x206F) || (c >= 0x3000 && c <= 0x9FFF) ||
           (c >= 0xFF00 && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
           (c >= 0xFF5B && c <= 0xFFEF);
}

// Folds every character of s; returns whether every folded character is
// one of lower_is_ascii_only (so ASCII lower-casing gives str.lower()).
bool fold_punctuation(std::u32string &s) noexcept;

// ASCII lower-casing in place (for strings known to be all ASCII).
void ascii_lower(std::u32string &s) noexcept;

// [begin, end) of s without leading and trailing white space; begin == end
// when s is all white space.
struct Bounds {
    std::size_t begin;
    std::size_t end;
};
Bounds strip_bounds(std::u32string_view s) noexcept;

// Saturating a + b.
constexpr std::size_t add_sat(std::size_t a, std::size_t b) noexcept {
    return a > npos - b ? npos : a + b;
}

// A T that stays with the thread between uses (one per thread and type), so
// that its memory is neither given back nor faulted in again at every call:
// the holder only clears and resizes what it holds, never shrinks it. The
// thread's T is taken on the first get(); a lease that asks while the
// thread's T is in use (by a call further up the stack, from a callback)
// gets a T of its own.
template <class T>
class ThreadLease {
public:
    ThreadLease() = default;
    ~ThreadLease() { release(); }
    ThreadLease(ThreadLease &&o) noexcept
        : t_(std::exchange(o.t_, nullptr)), own_(std::move(o.own_)) {}
    ThreadLease &operator=(ThreadLease &&o) noexcept {
        if (this != &o) {
            release();
            t_ = std::exchange(o.t_, nullptr);
            own_ = std::move(o.own_);
        }
        return *this;
    }
    ThreadLease(const ThreadLease &) = delete;
    ThreadLease &operator=(const ThreadLease &) = delete;

    T &get() {
        if (t_ == nullptr) {
            Slot &s = slot();
            if (!s.busy) {
                s.busy = true;
                t_ = &s.value;
            } else {
                own_ = std::make_unique<T>();
                t_ = own_.get();
            }
        }
        return *t_;
    }

private:
    struct Slot {
        T value;
        bool busy = false;
    };
    static Slot &slot() {
        thread_local Slot s;
        return s;
    }
    void release() noexcept {
        if (t_ != nullptr && !own_) {
            slot().busy = false;
        }
        t_ = nullptr;
        own_.reset();
    }

    T *t_ = nullptr;
    std::unique_ptr<T> own_;
};

// The rule of which positions of a text take a word timestamp, and which:
// content characters take the indices 0, 1, 2, ... in text order while the
// next index is below limit(), which is asked again whenever a character
// would take the next index (the entry count may be reported differently
// each time); once every index is used, further content characters take
// none. An English word takes one index: an ASCII letter that goes on a
// word (the position before it holds a mapped ASCII letter, or an
// apostrophe preceded by one) shares that letter's index and takes none.
// Every other position stays unmapped.
//
// Text answers size(), content(i) (1 or 0, or -1 when the test failed),
// letter(i) (an ASCII letter) and apostrophe(i). Sink records the outcome:
// take(i, index), share(i, j) (i maps to j's index), and answers mapped(j)
// for the positions already visited. limit() returns a negative value to
// abandon the mapping. Returns the number of indices taken, or npos when
// the mapping was abandoned.
template <class Text, class Sink, class Limit>
std::size_t map_content(const Text &text, Sink &sink, Limit &&limit);

// The position whose English word the letter at i goes on, or npos.
template <class Text, class Sink>
std::size_t word_goes_on_from(const Text &text, const Sink &sink, std::size_t i) {
    if (i == 0 || !text.letter(i)) {
        return npos;
    }
    std::size_t j = i - 1;
    if (j > 0 && text.apostrophe(j)) {
        --j;
    }
    return text.letter(j) && sink.mapped(j) ? j : npos;
}

template <class Text, class Sink, class Limit>
std::size_t map_content(const Text &text, Sink &sink, Limit &&limit) {
    std::size_t next = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int content = text.content(i);
        if (content <= 0) {
            if (content < 0) {
                return npos;
            }
            continue;
        }
        if (const std::size_t j = word_goes_on_from(text, sink, i); j != npos) {
            sink.share(i, j);
            continue;
        }
        const std::ptrdiff_t n = limit();
        if (n < 0) {
            return npos;
        }
        if (next < static_cast<std::size_t>(n)) {
            sink.take(i, next);
            ++next;
        }
    }
    return next;
}

// A text of code points, as map_content reads it.
struct CodePointText {
    std::u32string_view s;

    std::size_t size() const noexcept { return s.size(); }
    int content(std::size_t i) const noexcept { return is_content_char(s[i]) ? 1 : 0; }
    bool letter(std::size_t i) const noexcept { return is_ascii_letter(s[i]); }
    bool apostrophe(std::size_t i) const noexcept { return s[i] == U'\''; }
};

// Maps positions of the item's text to indices of the word timestamp list.
class CharMap {
public:
    // Position i maps to index i for every position of the text.
    static CharMap identity(std::size_t text_len);

    // The positions of the text mapped by map_content. limit() returns a
    // negative value to abandon the mapping, and then ok is false.
    template <class Limit>
    static CharMap by_content(std::u32string_view text, Limit &&limit, bool &ok);

    // Number of indices handed out.
    std::size_t used() const noexcept { return used_; }

    // Index mapped to position i, or -1 (positions past the text included).
    std::ptrdiff_t at(std::size_t i) const noexcept {
        if (i >= len_) {
            return -1;
        }
        return identity_ ? static_cast<std::ptrdiff_t>(i) : stored(i);
    }

    // Indices of the first and the last mapped position in [begin, end),
    // or -1 for both when no position there is mapped.
    std::pair<std::ptrdiff_t, std::ptrdiff_t> span(std::size_t begin,
                                                   std::size_t end) const noexcept;

private:
    static constexpr std::uint32_t unmapped = 0xFFFFFFFF;

    // Indices are handed out in text order and a position that takes none
    // shares the latest one, so an index is the number of positions up to
    // it that took one, less one: per 32 positions, that number before the
    // first of them, a bit per mapped position and a bit per position that
    // took an index.
    static constexpr std::size_t words_per_block = 3;

    // The packed layout: map_content sets the bits, then counts() fills in
    // the numbers.
    struct Packed {
        std::uint32_t *words = nullptr;

        static std::uint32_t bit(std::size_t i) noexcept { return std::uint32_t{1} << (i & 31); }
        std::uint32_t *block(std::size_t i) const noexcept {
            return words + words_per_block * (i >> 5);
        }
        bool mapped(std::size_t j) const noexcept { return (block(j)[1] & bit(j)) != 0; }
        void share(std::size_t i, std::size_t) const noexcept { block(i)[1] |= bit(i); }
        void take(std::size_t i, std::size_t) const noexcept {
            std::uint32_t *w = block(i);
            w[1] |= bit(i);
            w[2] |= bit(i);
        }
        void counts(std::size_t blocks) const noexcept {
            std::uint32_t before = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                std::uint32_t *w = words + words_per_block * b;
                w[0] = before;
                before += static_cast<std::uint32_t>(std::popcount(w[2]));
            }
        }
        std::ptrdiff_t at(std::size_t i) const noexcept {
            const std::uint32_t *w = block(i);
            if ((w[1] & bit(i)) == 0) {
                return -1;
            }
            const std::uint32_t upto = bit(i) | (bit(i) - 1);
            return static_cast<std::ptrdiff_t>(w[0]) + std::popcount(w[2] & upto) - 1;
        }
    };

    // One index per position (-1: unmapped), for texts too long for the
    // packed layout's 32-bit counts.
    struct Wide {
        std::ptrdiff_t *index;

        bool mapped(std::size_t j) const noexcept { return index[j] >= 0; }
        void share(std::size_t i, std::size_t j) const noexcept { index[i] = index[j]; }
        void take(std::size_t i, std::size_t n) const noexcept {
            index[i] = static_cast<std::ptrdiff_t>(n);
        }
    };

    std::ptrdiff_t stored(std::size_t i) const noexcept {
        return wide_.empty() ? packed_.at(i) : wide_[i];
    }

    std::size_t len_ = 0;
    std::size_t used_ = 0;
    bool identity_ = true;
    // The packed layout in the thread's vector; texts too long for 32-bit
    // counts use wide_ instead.
    ThreadLease<std::vector<std::uint32_t>> store_;
    Packed packed_;
    std::vector<std::ptrdiff_t> wide_;
};

template <class Limit>
CharMap CharMap::by_content(std::u32string_view text, Limit &&limit, bool &ok) {
    CharMap m;
    m.len_ = text.size();
    m.identity_ = false;
    std::size_t used = 0;
    if (text.size() >= unmapped) {
        m.wide_.assign(text.size(), -1);
        Wide sink{m.wide_.data()};
        used = map_content(CodePointText{text}, sink, limit);
    } else {
        std::vector<std::uint32_t> &v = m.store_.get();
        const std::size_t blocks = (text.size() + 31) / 32;
        v.assign(words_per_block * blocks, 0);
        m.packed_.words = v.data();
        used = map_content(CodePointText{text}, m.packed_, limit);
        m.packed_.counts(blocks);
    }
    ok = used != npos;
    m.used_ = ok ? used : 0;
    return m;
}

// The characters of a string other than white space (is_space), in order,
// and where each of them stands in the string. The characters are a view of
// the string itself when it holds no white space, else a copy in memory
// that stays with the thread (ThreadLease). The string is borrowed and must
// outlive the object.
class Compacted {
public:
    explicit Compacted(std::u32string_view s);

    std::u32string_view chars() const noexcept { return chars_; }

    // Whether the string holds no white space (chars() is the string).
    bool whole() const noexcept { return whole_; }

    // The index in chars() of the first of them at or after position pos of
    // the string (chars().size() when there is none).
    std::size_t index_from(std::size_t pos) const noexcept;

    // The position in the string of chars()[q], q < chars().size().
    std::size_t position(std::size_t q) const noexcept;

private:
    struct Store {
        std::u32string chars;
        // Per 32 positions of the string: how many characters that are not
        // white space come before them, and a bit for each that is not.
        std::vector<std::size_t> before;
        std::vector<std::uint32_t> kept;
    };

    std::u32string_view src_;
    std::u32string_view chars_;
    bool whole_ = true;
    ThreadLease<Store> store_;
    const Store *s_ = nullptr;
};

class SearchState;

// Finds needles in an item's text or in its normalised form, left to right.
//
// find() answers exactly what a plain scan of every start position from
// `from` would: the first match at or after it. It looks in three steps:
//  1. a short window after `from`, where the next sentence usually starts;
//  2. a bit set of the character pairs of the normalised string, which
//     turns away most needles that occur nowhere;
//  3. an index of the three-character groups of the normalised string
//     (position lists sorted by counting, at most 8 bytes per character),
//     whose rarest group in the needle gives the candidates that are then
//     compared in full. Searches in the text use it through the characters
//     whose normalised form is known without a case table; a needle without
//     three such characters in a row, or a text whose normalised form has
//     another length, gets an index of the text itself.
// Steps 2 and 3 are built on first need and shared by the two searchers of
// a pair. Every comparison is bounded: when candidates or partial matches
// pile up, a Knuth-Morris-Pratt scan takes over, so one search costs at most
// linear time in haystack plus needle.
//
// The memory comes from buffers that stay with the thread and are reused by
// the next search on it (never shrunk); a search made while the thread's
// buffers are in use (from a callback) gets its own.
//
// The strings are borrowed and must outlive the searchers.
class Searcher {
public:
    // A searcher over one string.
    explicit Searcher(std::u32string_view haystack);

    // Searchers over a text and over its normalised form (punctuation folded,
    // then str.lower()), sharing one index.
    static std::pair<Searcher, Searcher> pair(std::u32string_view text,
                                              std::u32string_view normalised);

    // First p >= from with haystack[p, p + needle.size()) == needle, or npos.
    // An empty needle matches at `from` when from <= haystack size.
    std::size_t find(std::u32string_view needle, std::size_t from);

private:
    Searcher(std::shared_ptr<SearchState> state, bool normalised) noexcept
        : state_(std::move(state)), normalised_(normalised) {}

    std::shared_ptr<SearchState> state_;
    bool normalised_ = true;
};

}  // namespace drevant::repair_kernel
