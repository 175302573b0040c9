// Text primitives of the sentence timestamp repair (see repair.h).
#include "repair.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace drevant::repair {

// Folds each character in place through the one-character overload, then tests the folded value,
// not the original. The result is true only if lower_is_ascii_only holds for every folded
// character, so an empty string gives true.
bool fold_punctuation(std::u32string &s) noexcept
{
    bool simple = true;
    for (char32_t &c : s) {
        c = fold_punctuation(c);
        // &= rather than an early exit: the characters after a failing one must still be folded.
        simple &= lower_is_ascii_only(c);
    }
    return simple;
}

void ascii_lower(std::u32string &s) noexcept
{
    for (char32_t &c : s) {
        // The comparison yields 1 or 0, so only A to Z move: 'A' (0x41) becomes 'a' (0x61). The
        // length never changes, so positions stay valid.
        c += static_cast<char32_t>(c >= U'A' && c <= U'Z') * 0x20;
    }
}

// Returns a half-open range: two spaces, "a" and one space give {2, 3}. For a text of spaces alone
// the first loop runs to the end and the range is empty there, {n, n} and not {0, 0}.
Bounds strip_bounds(std::u32string_view s) noexcept
{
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

CharMap CharMap::identity(std::size_t text_len)
{
    // index_ stays empty in an identity map, so identity_ has to be tested before index_ is read,
    // as span() does.
    CharMap m;
    m.len_ = text_len;
    m.used_ = text_len;
    m.identity_ = true;
    return m;
}

// Takes a half-open range but returns an inclusive pair, the mapped positions of the first and
// last characters that have one; {-1, -1} means none. With index_ = {-1, 4, -1, 5, -1}, span(0, 5)
// gives {4, 5} and span(0, 1) gives {-1, -1}.
std::pair<std::ptrdiff_t, std::ptrdiff_t> CharMap::span(std::size_t begin,
                                                       std::size_t end) const noexcept
{
    end = std::min(end, len_);
    if (begin >= end) {
        return {-1, -1};
    }
    if (identity_) {
        return {static_cast<std::ptrdiff_t>(begin), static_cast<std::ptrdiff_t>(end - 1)};
    }
    std::size_t first = begin;
    while (first < end && index_[first] < 0) {
        ++first;
    }
    if (first == end) {
        return {-1, -1};
    }
    std::size_t last = end - 1;
    // Needs no lower bound: index_[first] is not negative, so the walk stops there at the latest.
    while (index_[last] < 0) {
        --last;
    }
    return {index_[first], index_[last]};
}

// ---------------------------------------------------------------------------
// Suffix automaton with, per state, the last position where its strings end.
//
// Most states have one outgoing transition, which is kept in the state
// itself; further ones go to an open-addressing table keyed by (state,
// character). Each state also lists its characters in the table, for
// copying them when the state is cloned.

class SuffixAutomaton {
public:
    explicit SuffixAutomaton(std::u32string_view s);

    // Start of the last occurrence of needle in the text, or npos.
    std::size_t last_start(std::u32string_view needle) const noexcept;

private:
    static constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint64_t empty_key = std::numeric_limits<std::uint64_t>::max();

    struct State {
        // Length of the longest string that reaches this state.
        std::uint32_t len;
        // State of the longest suffix that belongs to another state; none for the root, which ends
        // the walks.
        std::uint32_t link;
        std::uint32_t last_end;  // none until known
        char32_t first_char;
        std::uint32_t first_target;  // none: no transition at all
        std::uint32_t edges;         // head of the list of characters in the table
    };
    struct Slot {
        std::uint64_t key;
        std::uint32_t target;
    };

    static std::uint64_t key(std::uint32_t state, char32_t c) noexcept
    {
        // A code point fits in 21 bits, so different pairs get different keys. A 32-bit state
        // shifted by 21 stays below 2^53, so no key equals empty_key.
        return (static_cast<std::uint64_t>(state) << 21) | static_cast<std::uint64_t>(c);
    }
    std::size_t find_slot(std::uint64_t k) const noexcept
    {
        // The multiplication mixes the key into the high bits, and the shift keeps as many of them
        // as the table size needs: 16 slots go with shift 60. Probing ends because add() leaves at
        // least half the slots empty.
        std::size_t i = static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
        while (table_[i].key != empty_key && table_[i].key != k) {
            i = (i + 1) & mask_;
        }
        return i;
    }
    std::uint32_t next(std::uint32_t state, char32_t c) const noexcept
    {
        const State &st = states_[state];
        // The first_target test matters for U+0000: a fresh state has first_char 0 without having
        // a transition.
        if (st.first_char == c && st.first_target != none) {
            return st.first_target;
        }
        if (st.edges == none) {
            return none;
        }
        const Slot &slot = table_[find_slot(key(state, c))];
        return slot.key == empty_key ? none : slot.target;
    }
    // Adds a transition that does not exist yet.
    void add(std::uint32_t state, char32_t c, std::uint32_t target);
    // Redirects an existing transition.
    void redirect(std::uint32_t state, char32_t c, std::uint32_t target) noexcept
    {
        State &st = states_[state];
        if (st.first_char == c && st.first_target != none) {
            st.first_target = target;
        } else {
            // The transition must exist: on an empty slot this would set a target without a key,
            // and next() would not see it.
            table_[find_slot(key(state, c))].target = target;
        }
    }
    void grow();
    std::uint32_t new_state(std::uint32_t len, std::uint32_t link, std::uint32_t last_end);

    std::vector<State> states_;
    std::vector<char32_t> edge_char_;
    std::vector<std::uint32_t> edge_next_;
    std::vector<Slot> table_;
    std::size_t mask_ = 0;
    int shift_ = 64;
    std::size_t filled_ = 0;
};

SuffixAutomaton::SuffixAutomaton(std::u32string_view s)
{
    // Each character adds at most two states, its own and one clone, besides the root.
    states_.reserve(2 * s.size() + 1);
    std::size_t cap = 16;
    while (cap < s.size()) {
        cap <<= 1;
    }
    table_.assign(cap, Slot{empty_key, none});
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);

    new_state(0, none, none);
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        const std::uint32_t cur =
            new_state(states_[last].len + 1, none, static_cast<std::uint32_t>(i));
        // p walks the suffixes of the text read so far, longest first, and gives each one lacking
        // a transition on c a new one to cur.
        std::uint32_t p = last;
        while (p != none && next(p, c) == none) {
            add(p, c, cur);
            p = states_[p].link;
        }
        if (p == none) {
            states_[cur].link = 0;
        } else {
            const std::uint32_t q = next(p, c);
            if (states_[p].len + 1 == states_[q].len) {
                states_[cur].link = q;
            } else {
                // q also holds strings longer than those ending here, so the shorter ones are
                // split off. For "abb", the last b finds state 2 (len 2) from the root, and state
                // 4 (len 1) is cloned for "b". Its last_end starts as none and later becomes 2,
                // the larger of those of states 2 and 3, which link to it.
                const std::uint32_t clone =
                    new_state(states_[p].len + 1, states_[q].link, none);
                const State qs = states_[q];
                if (qs.first_target != none) {
                    add(clone, qs.first_char, qs.first_target);
                }
                for (std::uint32_t e = qs.edges; e != none; e = edge_next_[e]) {
                    add(clone, edge_char_[e], next(q, edge_char_[e]));
                }
                // Only p and its suffixes move to the clone; longer strings keep leading to q.
                while (p != none && next(p, c) == q) {
                    redirect(p, c, clone);
                    p = states_[p].link;
                }
                states_[q].link = clone;
                states_[cur].link = clone;
            }
        }
        last = cur;
    }

    // A state's end positions are its own plus those of the states linking
    // to it: carry the largest up the link tree, longest states first.
    std::vector<std::uint32_t> count(s.size() + 2, 0);
    // Counting sort of the states by len, which avoids comparisons since lengths run from 0 to
    // s.size().
    for (const State &st : states_) {
        ++count[st.len];
    }
    for (std::size_t l = 1; l < count.size(); ++l) {
        count[l] += count[l - 1];
    }
    std::vector<std::uint32_t> order(states_.size());
    for (std::uint32_t v = static_cast<std::uint32_t>(states_.size()); v-- > 0;) {
        order[--count[states_[v].len]] = v;
    }
    // Stops before order[0], the root: it alone has length 0, and its link is none, which is no
    // valid index.
    for (std::size_t k = order.size(); k-- > 1;) {
        const State &st = states_[order[k]];
        State &parent = states_[st.link];
        if (st.last_end != none && (parent.last_end == none || parent.last_end < st.last_end)) {
            parent.last_end = st.last_end;
        }
    }
    // Only lookups are needed from now on.
    std::vector<char32_t>().swap(edge_char_);
    // next() only compares State::edges with none, so the list heads left in the states still
    // serve once the lists are gone.
    std::vector<std::uint32_t>().swap(edge_next_);
}

std::uint32_t SuffixAutomaton::new_state(std::uint32_t len, std::uint32_t link,
                                         std::uint32_t last_end)
{
    states_.push_back({len, link, last_end, 0, none, none});
    return static_cast<std::uint32_t>(states_.size() - 1);
}

void SuffixAutomaton::add(std::uint32_t state, char32_t c, std::uint32_t target)
{
    State &st = states_[state];
    if (st.first_target == none) {
        st.first_char = c;
        st.first_target = target;
        return;
    }
    // Must come before find_slot(), since growing moves the slots. With 16 slots the ninth entry
    // triggers it.
    if (2 * (filled_ + 1) > table_.size()) {
        grow();
    }
    const std::uint64_t k = key(state, c);
    table_[find_slot(k)] = Slot{k, target};
    ++filled_;
    edge_char_.push_back(c);
    edge_next_.push_back(st.edges);
    st.edges = static_cast<std::uint32_t>(edge_char_.size() - 1);
}

void SuffixAutomaton::grow()
{
    std::vector<Slot> old(table_.size() * 2, Slot{empty_key, none});
    // The new table, mask and shift must be in place before the loop, because find_slot() reads
    // all three. One bit less of shift gives one more bit of index.
    old.swap(table_);
    mask_ = table_.size() - 1;
    shift_ -= 1;
    for (const Slot &slot : old) {
        if (slot.key != empty_key) {
            table_[find_slot(slot.key)] = slot;
        }
    }
}

std::size_t SuffixAutomaton::last_start(std::u32string_view needle) const noexcept
{
    std::uint32_t v = 0;
    for (char32_t c : needle) {
        v = next(v, c);
        if (v == none) {
            return npos;
        }
    }
    const std::uint32_t end = states_[v].last_end;
    if (end == none) {  // only the empty needle on an empty text
        return needle.empty() ? 0 : npos;
    }
    // last_end is the index of the last character, inclusive: "b" in "abb" ends at 2 and starts at
    // 2 + 1 - 1 = 2. An empty needle gives the text's length.
    return static_cast<std::size_t>(end) + 1 - needle.size();
}

// ---------------------------------------------------------------------------
// Searcher

Searcher::Searcher(std::u32string_view haystack) noexcept : hay_(haystack) {}
// Destruction and moves are defaulted here, where SuffixAutomaton is complete, as deleting the
// object behind index_ requires.
Searcher::~Searcher() = default;
Searcher::Searcher(Searcher &&) noexcept = default;
Searcher &Searcher::operator=(Searcher &&) noexcept = default;

bool Searcher::build_index()
{
    if (index_) {
        return true;
    }
    // State numbers and end positions are 32-bit; a longer text is searched
    // by scanning alone.
    if (index_refused_ || hay_.size() >= (std::size_t{1} << 30)) {
        index_refused_ = true;
        return false;
    }
    index_ = std::make_unique<SuffixAutomaton>(hay_);
    return true;
}

// First match at or after from, trying the cheap tests before the index. For "ab" in "abcab" from
// 1, the direct comparison fails, the index gives 3 as the last start, and the scan covers starts
// 2 to 3.
std::size_t Searcher::find(std::u32string_view needle, std::size_t from)
{
    const std::size_t n = hay_.size();
    const std::size_t m = needle.size();
    // Written as a subtraction after from > n is ruled out, so that neither side can wrap.
    if (from > n || m > n - from) {
        return npos;
    }
    // An empty needle matches here, so scan() gets at least one character.
    if (hay_.compare(from, m, needle) == 0) {
        return from;
    }
    if (!may_occur(needle)) {
        return npos;
    }
    std::size_t last = n - m;
    if (build_index()) {
        const std::size_t start = index_->last_start(needle);
        // Position from has just failed, so a last occurrence at or before it leaves nothing to
        // find.
        if (start == npos || start <= from) {
            return npos;
        }
        last = start;
    }
    return scan(needle, from + 1, last);
}

// A match needs every needle character in the haystack: a presence test per
// character (a bitmap for the basic plane), which turns most misses away
// before any index is built.
bool Searcher::may_occur(std::u32string_view needle)
{
    if (!present_ready_) {
        present_bmp_.assign(0x10000 / 64, 0);
        for (const char32_t c : hay_) {
            if (c < 0x10000) {
                // One bit per character: U+3002 is bit 2 of word 0xC0.
                present_bmp_[c >> 6] |= std::uint64_t{1} << (c & 63);
            } else {
                present_astral_.push_back(c);
            }
        }
        std::sort(present_astral_.begin(), present_astral_.end());
        present_astral_.erase(std::unique(present_astral_.begin(), present_astral_.end()),
                              present_astral_.end());
        present_ready_ = true;
    }
    for (const char32_t c : needle) {
        const bool present =
            c < 0x10000
                ? (present_bmp_[c >> 6] >> (c & 63)) & 1
                : std::binary_search(present_astral_.begin(), present_astral_.end(), c);
        if (!present) {
            return false;
        }
    }
    // Order and repetition are not tested: "ba" passes for the haystack "ab", so true still calls
    // for a search.
    return true;
}

// Knuth-Morris-Pratt scan for the first match starting in [from, last].
std::size_t Searcher::scan(std::u32string_view needle, std::size_t from, std::size_t last)
{
    const std::size_t m = needle.size();
    fail_.assign(m, 0);
    for (std::size_t i = 1, k = 0; i < m; ++i) {
        while (k > 0 && needle[i] != needle[k]) {
            k = fail_[k - 1];
        }
        if (needle[i] == needle[k]) {
            ++k;
        }
        // Length of the longest proper prefix of the needle that also ends at i: "abab" gives 0,
        // 0, 1, 2.
        fail_[i] = static_cast<std::uint32_t>(k);
    }
    const std::size_t stop = last + m;  // one past the last character a match may use
    std::size_t k = 0;
    for (std::size_t i = from; i < stop; ++i) {
        // A mismatch shortens the matched prefix and never moves i back, so the scan stays linear.
        while (k > 0 && hay_[i] != needle[k]) {
            k = fail_[k - 1];
        }
        if (hay_[i] == needle[k]) {
            ++k;
        }
        if (k == m) {
            return i + 1 - m;
        }
    }
    return npos;
}

}  // namespace drevant::repair
