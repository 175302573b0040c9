// Text primitives of the sentence timestamp repair (see repair_kernel.h).
#include "repair/repair_kernel.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace drevant::repair_kernel {

bool fold_punctuation(std::u32string &s) noexcept {
    bool simple = true;
    for (char32_t &c : s) {
        // ASCII and the ideographs neither fold nor need a case table.
        if (c < 0x80 || (c >= 0x4E00 && c <= 0x9FFF)) {
            continue;
        }
        c = fold_punctuation(c);
        simple &= lower_is_ascii_only(c);
    }
    return simple;
}

void ascii_lower(std::u32string &s) noexcept {
    for (char32_t &c : s) {
        c += static_cast<char32_t>(c >= U'A' && c <= U'Z') * 0x20;
    }
}

Bounds strip_bounds(std::u32string_view s) noexcept {
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_space(s[b])) {
        ++b;
    }
    while (e > b && is_space(s[e - 1])) {
        --e;
    }
    return {b, e};
}

// ---------------------------------------------------------------------------
// CharMap

CharMap CharMap::identity(std::size_t text_len) {
    CharMap m;
    m.len_ = text_len;
    m.used_ = text_len;
    m.identity_ = true;
    return m;
}

std::pair<std::ptrdiff_t, std::ptrdiff_t> CharMap::span(std::size_t begin,
                                                        std::size_t end) const noexcept {
    end = std::min(end, len_);
    if (begin >= end) {
        return {-1, -1};
    }
    if (identity_) {
        return {static_cast<std::ptrdiff_t>(begin), static_cast<std::ptrdiff_t>(end - 1)};
    }
    std::size_t first = begin;
    while (first < end && stored(first) < 0) {
        ++first;
    }
    if (first == end) {
        return {-1, -1};
    }
    std::size_t last = end - 1;
    while (stored(last) < 0) {
        --last;
    }
    return {stored(first), stored(last)};
}

// ---------------------------------------------------------------------------
// Compacted

Compacted::Compacted(std::u32string_view s) : src_(s), chars_(s) {
    std::size_t b = 0;
    while (b < s.size() && !is_space(s[b])) {
        ++b;
    }
    if (b == s.size()) {
        return;
    }
    whole_ = false;
    Store &st = store_.get();
    st.chars.clear();
    st.chars.reserve(s.size());
    const std::size_t blocks = (s.size() + 31) / 32;
    st.before.assign(blocks, 0);
    st.kept.assign(blocks, 0);
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((i & 31) == 0) {
            st.before[i >> 5] = st.chars.size();
        }
        if (!is_space(s[i])) {
            st.kept[i >> 5] |= std::uint32_t{1} << (i & 31);
            st.chars.push_back(s[i]);
        }
    }
    s_ = &st;
    chars_ = st.chars;
}

std::size_t Compacted::index_from(std::size_t pos) const noexcept {
    if (whole_ || pos >= src_.size()) {
        return std::min(pos, chars_.size());
    }
    const std::uint32_t below = (std::uint32_t{1} << (pos & 31)) - 1;
    return s_->before[pos >> 5] + std::popcount(s_->kept[pos >> 5] & below);
}

std::size_t Compacted::position(std::size_t q) const noexcept {
    if (whole_) {
        return q;
    }
    // The last block with at most q characters before it holds the q-th.
    const auto it = std::upper_bound(s_->before.begin(), s_->before.end(), q);
    const std::size_t block = static_cast<std::size_t>(it - s_->before.begin()) - 1;
    std::uint32_t bits = s_->kept[block];
    for (std::size_t k = q - s_->before[block]; k > 0; --k) {
        bits &= bits - 1;
    }
    return 32 * block + static_cast<std::size_t>(std::countr_zero(bits));
}

// ---------------------------------------------------------------------------
// Searcher

namespace {

// Start positions tried right after `from` before anything is built.
constexpr std::size_t window = 128;
// Characters per indexed group.
constexpr std::size_t group = 3;

// The memory of one thread's searches. The vectors are only cleared and
// resized, so they keep their capacity from one call to the next.
struct Buffers {
    std::vector<std::uint64_t> pairs;         // bit set of character pairs
    std::vector<std::uint32_t> heads[2];      // per index: end of each bucket
    std::vector<std::uint32_t> positions[2];  // per index: group starts by bucket
    std::vector<std::uint32_t> fail;          // Knuth-Morris-Pratt table
};

using Lease = ThreadLease<Buffers>;

constexpr std::uint64_t mix(std::uint64_t key) noexcept { return key * 0x9E3779B97F4A7C15ull; }

constexpr std::uint64_t pair_key(char32_t a, char32_t b) noexcept {
    return static_cast<std::uint64_t>(a) | (static_cast<std::uint64_t>(b) << 21);
}

constexpr std::uint64_t group_key(char32_t a, char32_t b, char32_t c) noexcept {
    return static_cast<std::uint64_t>(a) | (static_cast<std::uint64_t>(b) << 21) |
           (static_cast<std::uint64_t>(c) << 42);
}

// Length of the common prefix of a and b, both at least m long.
std::size_t common(const char32_t *a, const char32_t *b, std::size_t m) noexcept {
    std::size_t k = 0;
    while (k < m && a[k] == b[k]) {
        ++k;
    }
    return k;
}

// Knuth-Morris-Pratt scan for the first match starting in [lo, hi].
std::size_t kmp(std::u32string_view hay, std::u32string_view needle, std::size_t lo, std::size_t hi,
                std::vector<std::uint32_t> &fail) {
    const std::size_t m = needle.size();
    fail.resize(m);
    fail[0] = 0;
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k]) {
            k = fail[k - 1];
        }
        if (needle[i] == needle[k]) {
            ++k;
        }
        fail[i] = static_cast<std::uint32_t>(k);
    }
    const std::size_t stop = hi + m;  // one past the last character a match may use
    std::size_t k = 0;
    for (std::size_t i = lo; i < stop; ++i) {
        while (k > 0 && hay[i] != needle[k]) {
            k = fail[k - 1];
        }
        if (hay[i] == needle[k]) {
            ++k;
        }
        if (k == m) {
            return i + 1 - m;
        }
    }
    return npos;
}

// First match starting in [lo, hi] (hi + needle size <= hay size), by direct
// comparison while partial matches stay short, then by Knuth-Morris-Pratt.
std::size_t scan(std::u32string_view hay, std::u32string_view needle, std::size_t lo,
                 std::size_t hi, Lease &lease) {
    const std::size_t m = needle.size();
    const char32_t first = needle[0];
    const std::size_t budget = 2 * (hi - lo + 1) + 2 * m;
    std::size_t spent = 0;
    for (std::size_t p = lo; p <= hi; ++p) {
        if (hay[p] != first) {
            continue;
        }
        const std::size_t k = common(hay.data() + p, needle.data(), m);
        if (k == m) {
            return p;
        }
        spent += k;
        if (spent > budget) {
            return kmp(hay, needle, p, hi, lease.get().fail);
        }
    }
    return npos;
}

// The normalised form of a character whose str.lower() needs no case table,
// or 0 for any other.
constexpr char32_t plain_normal(char32_t c) noexcept {
    const char32_t f = fold_punctuation(c);
    if (!lower_is_ascii_only(f)) {
        return 0;
    }
    return f + static_cast<char32_t>(f >= U'A' && f <= U'Z') * 0x20;
}

// Positions of the three-character groups of a string, bucketed by a hash of
// the group and sorted by counting: bucket b holds positions
// [heads[b - 1], heads[b]) (from 0 for b = 0), in ascending order.
struct GroupIndex {
    bool built = false;
    int shift = 64;
    const std::uint32_t *heads = nullptr;
    const std::uint32_t *positions = nullptr;

    std::size_t bucket(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>(mix(key) >> shift);
    }
    std::pair<const std::uint32_t *, const std::uint32_t *> range(std::size_t b) const noexcept {
        return {positions + (b == 0 ? 0 : heads[b - 1]), positions + heads[b]};
    }

    void build(std::u32string_view s, std::vector<std::uint32_t> &heads_buf,
               std::vector<std::uint32_t> &positions_buf) {
        const std::size_t groups = s.size() >= group ? s.size() - group + 1 : 0;
        std::size_t buckets = 16;
        int bits = 4;
        while (buckets < groups / 4) {
            buckets <<= 1;
            ++bits;
        }
        shift = 64 - bits;
        heads_buf.assign(buckets, 0);
        positions_buf.resize(groups);
        std::uint32_t *h = heads_buf.data();
        for (std::size_t i = 0; i < groups; ++i) {
            ++h[bucket(group_key(s[i], s[i + 1], s[i + 2]))];
        }
        std::uint32_t sum = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t c = h[b];
            h[b] = sum;
            sum += c;
        }
        std::uint32_t *out = positions_buf.data();
        for (std::size_t i = 0; i < groups; ++i) {
            out[h[bucket(group_key(s[i], s[i + 1], s[i + 2]))]++] = static_cast<std::uint32_t>(i);
        }
        heads = h;
        positions = out;
        built = true;
    }
};

// The needle's group counted in an index with the fewest positions so far:
// the index, the group's offset in the needle (npos before any), its bucket
// and how many positions that holds.
struct RarestGroup {
    const GroupIndex *ix = nullptr;
    std::size_t offset = npos;
    std::size_t bucket = 0;
    std::size_t size = npos;

    void consider(std::size_t j, std::uint64_t key);
    void consider_all(std::u32string_view needle);
};

}  // namespace

// What the two searchers of a pair share: both strings, the pair set and the
// indexes, built on first need.
class SearchState {
public:
    SearchState(std::u32string_view text, std::u32string_view norm) noexcept
        : text_(text), norm_(norm) {}

    std::size_t find(bool normalised, std::u32string_view needle, std::size_t from);

private:
    bool pairs_may_occur(bool direct, std::u32string_view needle);
    RarestGroup rarest_group(bool direct, std::u32string_view needle);
    std::size_t through_index(std::u32string_view hay, const RarestGroup &rarest,
                              std::u32string_view needle, std::size_t lo, std::size_t last);
    const GroupIndex *index_of(int which);

    std::u32string_view text_;
    std::u32string_view norm_;
    Lease lease_;
    bool pairs_ready_ = false;
    int pair_shift_ = 64;
    GroupIndex index_[2];  // 0: over the normalised text, 1: over the text
};

Searcher::Searcher(std::u32string_view haystack)
    : state_(std::make_shared<SearchState>(haystack, haystack)), normalised_(true) {}

std::pair<Searcher, Searcher> Searcher::pair(std::u32string_view text,
                                             std::u32string_view normalised) {
    auto state = std::make_shared<SearchState>(text, normalised);
    return {Searcher(state, false), Searcher(state, true)};
}

std::size_t Searcher::find(std::u32string_view needle, std::size_t from) {
    return state_->find(normalised_, needle, from);
}

// Whether every character pair of the needle may occur in the haystack,
// from a bit set of the pairs of the normalised text (four to eight bits per
// character). A needle in the normalised text is checked directly (direct);
// a needle in the text through the normalised form of its pairs of
// characters that normalise without a case table (such a pair in the text
// is such a pair in the normalised text), other pairs passing unchecked.
bool SearchState::pairs_may_occur(bool direct, std::u32string_view needle) {
    std::vector<std::uint64_t> &pairs = lease_.get().pairs;
    if (!pairs_ready_) {
        const std::size_t want = 4 * norm_.size();
        std::size_t nbits = 4096;
        int bits = 12;
        while (nbits < want) {
            nbits <<= 1;
            ++bits;
        }
        pair_shift_ = 64 - bits;
        pairs.assign(nbits / 64, 0);
        std::uint64_t *set = pairs.data();
        for (std::size_t i = 0; i + 1 < norm_.size(); ++i) {
            const std::uint64_t h = mix(pair_key(norm_[i], norm_[i + 1])) >> pair_shift_;
            set[h >> 6] |= std::uint64_t{1} << (h & 63);
        }
        pairs_ready_ = true;
    }
    const std::uint64_t *set = pairs.data();
    const auto has = [&](char32_t a, char32_t b) {
        const std::uint64_t h = mix(pair_key(a, b)) >> pair_shift_;
        return (set[h >> 6] >> (h & 63)) & 1;
    };
    for (std::size_t i = 0; i + 1 < needle.size(); ++i) {
        char32_t a = needle[i];
        char32_t b = needle[i + 1];
        if (!direct) {
            a = plain_normal(a);
            b = plain_normal(b);
            if (a == 0 || b == 0) {
                continue;
            }
        }
        if (!has(a, b)) {
            return false;
        }
    }
    return true;
}

// The index over the normalised text (0) or the text (1), built on first
// use; null when the string is too long for 32-bit positions.
const GroupIndex *SearchState::index_of(int which) {
    GroupIndex &ix = index_[which];
    if (!ix.built) {
        const std::u32string_view s = which == 0 ? norm_ : text_;
        if (s.size() > std::numeric_limits<std::uint32_t>::max()) {
            return nullptr;
        }
        Buffers &b = lease_.get();
        ix.build(s, b.heads[which], b.positions[which]);
    }
    return &ix;
}

std::size_t SearchState::find(bool normalised, std::u32string_view needle, std::size_t from) {
    const std::u32string_view hay = normalised ? norm_ : text_;
    const std::size_t n = hay.size();
    const std::size_t m = needle.size();
    if (from > n || m > n - from) {
        return npos;
    }
    if (m == 0) {
        return from;
    }
    // Step 1: the window right after `from`.
    const std::size_t last = n - m;  // the last start position a match can have
    const std::size_t near_end = std::min(last, from + window);
    const std::size_t near = scan(hay, needle, from, near_end, lease_);
    if (near != npos || near_end == last) {
        return near;
    }
    // Step 2: the pair filter.
    const bool direct = normalised || text_.data() == norm_.data();
    if (!pairs_may_occur(direct, needle)) {
        return npos;
    }
    // Step 3: the index, for needles of at least one group.
    const std::size_t lo = near_end + 1;
    if (m < group) {
        return scan(hay, needle, lo, last, lease_);
    }
    const RarestGroup rarest = rarest_group(direct, needle);
    if (rarest.ix == nullptr) {
        return scan(hay, needle, lo, last, lease_);
    }
    if (rarest.size == 0) {
        return npos;
    }
    return through_index(hay, rarest, needle, lo, last);
}

// Counts the needle's groups that start at j (the needle's own characters)
// in ix, for every j.
void RarestGroup::consider_all(std::u32string_view needle) {
    for (std::size_t j = 0; j + group <= needle.size() && size != 0; ++j) {
        consider(j, group_key(needle[j], needle[j + 1], needle[j + 2]));
    }
}

void RarestGroup::consider(std::size_t j, std::uint64_t key) {
    const std::size_t b = ix->bucket(key);
    const auto [first, end] = ix->range(b);
    const std::size_t count = static_cast<std::size_t>(end - first);
    if (count < size) {
        size = count;
        offset = j;
        bucket = b;
    }
}

// The needle's group with the fewest indexed positions. A search in the text
// goes through the index of the normalised text when both have the same
// length (then position i of one is position i of the other), by the groups
// whose characters normalise without a case table; a needle without such a
// group goes through the index of the text itself.
RarestGroup SearchState::rarest_group(bool direct, std::u32string_view needle) {
    const bool via_norm = direct || text_.size() == norm_.size();
    RarestGroup g;
    g.ix = index_of(via_norm ? 0 : 1);
    if (g.ix == nullptr) {
        return g;
    }
    if (direct || !via_norm) {
        g.consider_all(needle);
        return g;
    }
    char32_t w[group] = {0, 0, 0};
    for (std::size_t i = 0; i < needle.size() && g.size != 0; ++i) {
        w[0] = w[1];
        w[1] = w[2];
        w[2] = plain_normal(needle[i]);
        if (i + 1 >= group && w[0] != 0 && w[1] != 0 && w[2] != 0) {
            g.consider(i + 1 - group, group_key(w[0], w[1], w[2]));
        }
    }
    if (g.offset == npos) {
        g.ix = index_of(1);
        if (g.ix != nullptr) {
            g.consider_all(needle);
        }
    }
    return g;
}

// The index walk: compares the needle at the candidates of its rarest group
// (at offset j of the needle) that start a match in [lo, last], in
// ascending order.
std::size_t SearchState::through_index(std::u32string_view hay, const RarestGroup &rarest,
                                       std::u32string_view needle, std::size_t lo,
                                       std::size_t last) {
    const std::size_t m = needle.size();
    const std::size_t j = rarest.offset;
    const auto [first, end] = rarest.ix->range(rarest.bucket);
    const std::uint32_t *it = std::lower_bound(first, end, lo + j);
    const std::size_t span = last - lo + 1;
    // Crowded candidates: one scan is cheaper than comparing at each.
    if (static_cast<std::size_t>(end - it) > span / 8 + 16) {
        return scan(hay, needle, lo, last, lease_);
    }
    const std::size_t budget = 2 * span + 2 * m;
    std::size_t spent = 0;
    for (; it != end; ++it) {
        const std::size_t x = *it;
        if (x > last + j) {
            break;
        }
        const std::size_t p = x - j;
        const std::size_t k = common(hay.data() + p, needle.data(), m);
        if (k == m) {
            return p;
        }
        spent += k + 1;
        if (spent > budget) {
            return scan(hay, needle, p, last, lease_);
        }
    }
    return npos;
}

}  // namespace drevant::repair_kernel
