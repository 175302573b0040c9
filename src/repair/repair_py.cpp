// Python side of the sentence timestamp repair (see repair_py.h).
//
// The item's objects belong to the caller and may misbehave: every value is
// held by a strong reference while it is used, lengths are asked again at
// every access, and lists, tuples and mappings are read through the same
// protocols as the plain-Python repair of tests/reference_repair.py uses
// (len(), subscripts, iteration, the entry's own get), so subclasses with
// overridden methods are honoured.
// Text values that are str (or a str subclass) are copied to code points
// once and handled by repair_kernel.h.
#include "repair/repair_py.h"

#include "repair/repair_kernel.h"
#include "binding/support.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace drevant::repair_py {

using repair_kernel::add_sat;
using repair_kernel::ascii_lower;
using repair_kernel::Bounds;
using repair_kernel::CharMap;
using repair_kernel::Compacted;
using repair_kernel::fold_punctuation;
using repair_kernel::is_content_char;
using repair_kernel::npos;
using repair_kernel::Searcher;
using repair_kernel::strip_bounds;

namespace {

// The code points of a str (the value of a str subclass), written over out,
// whose memory is reused.
void code_points(PyObject *s, std::u32string &out) {
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    out.resize(n);
    const void *data = PyUnicode_DATA(s);
    const auto kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) {
        std::copy_n(static_cast<const Py_UCS1 *>(data), n, out.begin());
    } else if (kind == PyUnicode_2BYTE_KIND) {
        std::copy_n(static_cast<const Py_UCS2 *>(data), n, out.begin());
    } else {
        std::copy_n(static_cast<const Py_UCS4 *>(data), n, out.begin());
    }
}

std::u32string code_points(PyObject *s) {
    std::u32string out;
    code_points(s, out);
    return out;
}

Ref make_str(std::u32string_view s) {
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(),
                                                static_cast<Py_ssize_t>(s.size())));
}

// Punctuation folding, then str.lower(); false with an exception set.
bool normalized(std::u32string_view in, std::u32string &out) {
    out.assign(in);
    if (fold_punctuation(out)) {
        ascii_lower(out);
        return true;
    }
    Ref folded = make_str(out);
    if (!folded) {
        return false;
    }
    Ref lowered = call_method(folded.get(), N.lower);
    if (!lowered) {
        return false;
    }
    code_points(lowered.get(), out);
    return true;
}

// _normalize_for_match(s) for any object: a str is folded and lower-cased
// here; anything else gets the same replace() and lower() calls that
// _normalize_for_match of tests/reference_repair.py makes.
Ref normalize_object(PyObject *s) {
    if (PyUnicode_Check(s)) {
        std::u32string out;
        if (!normalized(code_points(s), out)) {
            return {};
        }
        return make_str(out);
    }
    // The folded marks as one-character strings (made at module exec).
    Ref cur = Ref::borrow(s);
    for (const auto &mark : K.folded_marks) {
        cur = call_method(cur.get(), N.replace, mark[0], mark[1]);
        if (!cur) {
            return {};
        }
    }
    return call_method(cur.get(), N.lower);
}

// len(o); -1 with an exception set.
Py_ssize_t length_of(PyObject *o) {
    if (PyList_CheckExact(o)) {
        return PyList_GET_SIZE(o);
    }
    if (PyTuple_CheckExact(o)) {
        return PyTuple_GET_SIZE(o);
    }
    return PyObject_Length(o);
}

// o[i].
Ref item_at(PyObject *o, Py_ssize_t i) {
    if (PyList_CheckExact(o) && i < PyList_GET_SIZE(o)) {
        return Ref::borrow(PyList_GET_ITEM(o, i));
    }
    if (PyTuple_CheckExact(o) && i < PyTuple_GET_SIZE(o)) {
        return Ref::borrow(PyTuple_GET_ITEM(o, i));
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index) {
        return {};
    }
    return Ref::steal(PyObject_GetItem(o, index.get()));
}

// isinstance(o, list) and isinstance(o, (list, tuple)): 1, 0, or -1 with an
// exception set.
int is_list(PyObject *o) {
    if (PyList_CheckExact(o)) {
        return 1;
    }
    return PyObject_IsInstance(o, reinterpret_cast<PyObject *>(&PyList_Type));
}

int is_list_or_tuple(PyObject *o) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        return 1;
    }
    const int r = is_list(o);
    if (r != 0) {
        return r;
    }
    return PyObject_IsInstance(o, reinterpret_cast<PyObject *>(&PyTuple_Type));
}

// mapping.get(key[, default]): an exact dict is read directly, anything else
// through its own get. def == NULL: get(key), None when missing.
Ref entry_get(PyObject *entry, PyObject *key, PyObject *def) {
    if (PyDict_CheckExact(entry)) {
        PyObject *v = PyDict_GetItemWithError(entry, key);
        if (v != nullptr) {
            return Ref::borrow(v);
        }
        if (PyErr_Occurred()) {
            return {};
        }
        return Ref::borrow(def != nullptr ? def : Py_None);
    }
    if (def == nullptr) {
        return call_method(entry, N.get, key);
    }
    return call_method(entry, N.get, key, def);
}

// The items of list(seq), each held by a strong reference.
bool list_items(PyObject *seq, RefVector &items) {
    Ref list = Ref::steal(PySequence_List(seq));
    if (!list) {
        return false;
    }
    const Py_ssize_t n = PyList_GET_SIZE(list.get());
    items.clear();
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        items.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
    }
    return true;
}

// The plain scan with arbitrary objects as the needle's characters: the
// first p >= from where each text character equals the item at its place,
// compared as list equality compares elements. pos is npos when there is
// none; false with an exception set.
bool find_items(std::u32string_view hay, const RefVector &items, std::size_t from,
                std::size_t &pos) {
    pos = npos;
    const std::size_t n = hay.size();
    const std::size_t m = items.size();
    if (from > n || m > n - from) {
        return true;
    }
    for (std::size_t p = from; p <= n - m; ++p) {
        std::size_t j = 0;
        for (; j < m; ++j) {
            Ref ch = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(hay[p + j])));
            if (!ch) {
                return false;
            }
            const int eq = PyObject_RichCompareBool(ch.get(), items[j].get(), Py_EQ);
            if (eq < 0) {
                return false;
            }
            if (eq == 0) {
                break;
            }
        }
        if (j == m) {
            pos = p;
            return true;
        }
    }
    return true;
}

// _get_ts_ms(index, field): value is left empty when the answer is None.
// False with an exception set.
bool ts_value(PyObject *timestamps, std::ptrdiff_t index, Py_ssize_t field, Ref &value) {
    value.reset();
    const Py_ssize_t n = length_of(timestamps);
    if (n < 0) {
        return false;
    }
    if (index < 0 || index >= n) {
        return true;
    }
    Ref ts = item_at(timestamps, index);
    if (!ts) {
        return false;
    }
    const int seq = is_list_or_tuple(ts.get());
    if (seq <= 0) {
        return seq == 0;
    }
    const Py_ssize_t len = length_of(ts.get());
    if (len < 0) {
        return false;
    }
    if (len <= field) {
        return true;
    }
    Ref v = item_at(ts.get(), field);
    if (!v) {
        return false;
    }
    if (v.get() != Py_None) {
        value = std::move(v);
    }
    return true;
}

// _get_ts_ms(index, 0) and _get_ts_ms(index, 1), one after the other. When
// the list and its entry are exact lists or tuples no Python code can run
// between the two reads, so the entry is read once.
bool both_values(PyObject *timestamps, std::ptrdiff_t index, Ref &start, Ref &end) {
    if (PyList_CheckExact(timestamps)) {
        if (index < 0 || index >= PyList_GET_SIZE(timestamps)) {
            start.reset();
            end.reset();
            return true;
        }
        PyObject *ts = PyList_GET_ITEM(timestamps, index);
        PyObject *const *elems = nullptr;
        Py_ssize_t len = -1;
        if (PyList_CheckExact(ts)) {
            elems = reinterpret_cast<PyListObject *>(ts)->ob_item;
            len = PyList_GET_SIZE(ts);
        } else if (PyTuple_CheckExact(ts)) {
            elems = reinterpret_cast<PyTupleObject *>(ts)->ob_item;
            len = PyTuple_GET_SIZE(ts);
        }
        if (len >= 0) {
            start = Ref::borrow(len > 0 && elems[0] != Py_None ? elems[0] : nullptr);
            end = Ref::borrow(len > 1 && elems[1] != Py_None ? elems[1] : nullptr);
            return true;
        }
    }
    return ts_value(timestamps, index, 0, start) && ts_value(timestamps, index, 1, end);
}

// Whether word_ts is a list that has element i: 1, 0, or -1 with an
// exception set. For an exact list the length is read now, right before the
// store that follows (no Python code runs in between).
int has_element(PyObject *word_ts, Py_ssize_t i) {
    if (PyList_CheckExact(word_ts)) {
        return i < PyList_GET_SIZE(word_ts);
    }
    const int lst = is_list(word_ts);
    if (lst <= 0) {
        return lst;
    }
    const Py_ssize_t len = length_of(word_ts);
    if (len < 0) {
        return -1;
    }
    return len > i;
}

// word_ts[i] = value, once has_element said yes.
bool put_element(PyObject *word_ts, Py_ssize_t i, PyObject *value) {
    if (PyList_CheckExact(word_ts)) {
        // list.__setitem__ itself; the old element is released after the
        // store (PyList_SetItem).
        return PyList_SetItem(word_ts, i, Py_NewRef(value)) == 0;
    }
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    return index && PyObject_SetItem(word_ts, index.get(), value) == 0;
}

// word_ts[i] = value, only when word_ts is a list that has element i.
bool set_element(PyObject *word_ts, Py_ssize_t i, PyObject *value) {
    const int room = has_element(word_ts, i);
    if (room <= 0) {
        return room == 0;
    }
    return put_element(word_ts, i, value);
}

// A new list of the elements a list (or list subclass) holds in its own
// storage: no __iter__, __len__ or __getitem__ of a subclass runs.
Ref storage_copy(PyObject *list) {
    if (!PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '__getitem__' for 'list' objects doesn't apply to a '%.100s' "
                     "object",
                     Py_TYPE(list)->tp_name);
        return {};
    }
    return Ref::steal(PyList_GetSlice(list, 0, PY_SSIZE_T_MAX));
}

// After a mapping by content characters, of which `mapped` took an index:
// the debug line when that differs from the number of entries, counted
// again now (and once more for the message). False with an exception set.
bool report_mapped(PyObject *globals, std::size_t mapped, PyObject *timestamps) {
    const Py_ssize_t now = length_of(timestamps);
    if (now < 0) {
        return false;
    }
    if (mapped == static_cast<std::size_t>(now)) {
        return true;
    }
    const Py_ssize_t shown = length_of(timestamps);
    if (shown < 0) {
        return false;
    }
    return log(
        globals, N.debug,
        Ref::steal(PyUnicode_FromFormat("Mapped %zd content chars but timestamp has %zd entries, "
                                        "proceeding with best-effort alignment",
                                        static_cast<Py_ssize_t>(mapped), shown)));
}

// The code points of the item's text and of their normalised form, the
// largest memory a repair call needs, leased from the thread (ThreadLease).
struct Scratch {
    std::u32string text;
    std::u32string norm;
};

// A set of object addresses: one 512-bit map per block of address space,
// a bit per grain (every object takes at least sizeof(PyObject) bytes, so
// two objects' addresses differ by that much and a grain of the largest
// power of two not above it tells them apart: 16 bytes, 8 KiB blocks, on
// 64-bit builds), the blocks found through a small open-addressing table. Objects
// made one after another share blocks, so the set stays small and lookups
// touch little memory.
class AddressSet {
public:
    void insert(const void *p) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        Block &b = block_for(a >> kBlockShift);
        b.bits[bit(a) / 64] |= std::uint64_t{1} << (bit(a) % 64);
    }

    bool contains(const void *p) {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const std::uint32_t at = find(a >> kBlockShift);
        if (at == 0) {
            return false;
        }
        return (blocks_[at - 1].bits[bit(a) / 64] >> (bit(a) % 64)) & 1;
    }

private:
    static constexpr unsigned kGrainShift =
        static_cast<unsigned>(std::bit_width(sizeof(PyObject))) - 1;
    static constexpr unsigned kBlockShift = kGrainShift + 9;
    struct Block {
        std::uintptr_t key;
        std::uint64_t bits[8];
    };

    static unsigned bit(std::uintptr_t a) {
        return static_cast<unsigned>((a >> kGrainShift) & 511);
    }

    std::size_t slot(std::uintptr_t key) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                        shift_);
    }

    // 1 + the index of the key's block, or 0 when it has none. Neighbouring
    // objects are looked up one after another, so the last block found is
    // tried first.
    std::uint32_t find(std::uintptr_t key) {
        if (last_ != 0 && blocks_[last_ - 1].key == key) {
            return last_;
        }
        if (table_.empty()) {
            return 0;
        }
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = slot(key);; i = (i + 1) & mask) {
            const std::uint32_t at = table_[i];
            if (at == 0 || blocks_[at - 1].key == key) {
                if (at != 0) {
                    last_ = at;
                }
                return at;
            }
        }
    }

    // The key's block, made empty when it has none.
    Block &block_for(std::uintptr_t key) {
        if (const std::uint32_t at = find(key); at != 0) {
            return blocks_[at - 1];
        }
        if (2 * (blocks_.size() + 1) > table_.size()) {
            grow();
        }
        blocks_.push_back(Block{key, {}});
        last_ = static_cast<std::uint32_t>(blocks_.size());
        place(key, last_);
        return blocks_.back();
    }

    void place(std::uintptr_t key, std::uint32_t at) {
        const std::size_t mask = table_.size() - 1;
        std::size_t i = slot(key);
        while (table_[i] != 0) {
            i = (i + 1) & mask;
        }
        table_[i] = at;
    }

    void grow() {
        const std::size_t size = table_.empty() ? 64 : 2 * table_.size();
        table_.assign(size, 0);
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
        for (std::size_t i = 0; i < blocks_.size(); ++i) {
            place(blocks_[i].key, static_cast<std::uint32_t>(i + 1));
        }
    }

    std::vector<Block> blocks_;
    std::vector<std::uint32_t> table_;
    unsigned shift_ = 64;
    std::uint32_t last_ = 0;
};

// The objects the repair never writes: the item's word-level timestamp
// value and, when it is a list or a tuple (subclasses too), the objects its
// own storage holds when the repair begins. Only their addresses are kept
// and compared, never followed. A protected object stays alive while the
// storage holds it; should Python code run by the repair take one out and
// free it, a new object at its address would merely be copied where it
// could have been written in place.
class Protected {
public:
    explicit Protected(PyObject *timestamps) {
        ids_.insert(timestamps);
        PyObject *const *items = nullptr;
        Py_ssize_t n = 0;
        if (PyList_Check(timestamps)) {
            items = reinterpret_cast<PyListObject *>(timestamps)->ob_item;
            n = PyList_GET_SIZE(timestamps);
        } else if (PyTuple_Check(timestamps)) {
            items = reinterpret_cast<PyTupleObject *>(timestamps)->ob_item;
            n = PyTuple_GET_SIZE(timestamps);
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            ids_.insert(items[i]);
        }
    }

    bool contains(PyObject *o) { return ids_.contains(o); }

private:
    AddressSet ids_;
};

// Where a sentence text was found: pos and len in positions of the text.
struct Match {
    std::size_t pos = 0;
    std::size_t len = 0;
};

// What a locating pass answers; with error an exception is set.
enum class Located { found, not_found, error };

Located found_at(std::size_t pos, std::size_t len, Match &m) {
    if (pos == npos) {
        return Located::not_found;
    }
    m = {pos, len};
    return Located::found;
}

// A sentence text while the passes look for it; for a str also its code
// points and where they are without leading and trailing white space.
struct Sought {
    PyObject *text;
    std::u32string_view chars;
    Bounds strip{0, 0};

    std::u32string_view stripped() const noexcept {
        return chars.substr(strip.begin, strip.end - strip.begin);
    }
};

// The sentence whose entries are being repaired and the list that holds
// them: the sentence's own "timestamp" list, or the new list put in its place
// when that one was protected.
struct Entries {
    PyObject *sent;
    Ref list;
    bool detached = false;
};

// One entry of that list while its elements are replaced: the entry itself,
// or the copy put in its place.
struct Entry {
    PyObject *obj;
    Ref copy;
    bool checked = false;  // obj is no protected object
};

// State of one repair call.
class Repair {
public:
    Repair(PyObject *globals, PyObject *timestamps)
        : globals_(globals), timestamps_(timestamps), protected_(timestamps),
          text_(scratch_.get().text), norm_(scratch_.get().norm), text_search_(text_),
          norm_search_(norm_) {}

    bool map_text(PyObject *text);
    bool sentence(PyObject *sent);

private:
    using Pass = Located (Repair::*)(const Sought &, Match &);
    // The passes tried in turn on a sentence text, for a str and for any
    // other object: as it stands, without its leading and trailing white
    // space, and normalised.
    static const std::array<Pass, 3> str_passes;
    static const std::array<Pass, 3> other_passes;

    Located locate(PyObject *sent_text, Match &m);
    Located exact_str(const Sought &s, Match &m);
    Located stripped_str(const Sought &s, Match &m);
    Located normalised_str(const Sought &s, Match &m);
    Located exact_other(const Sought &s, Match &m);
    Located stripped_other(const Sought &s, Match &m);
    Located normalised_other(const Sought &s, Match &m);
    Located in_text(PyObject *chars, Match &m);
    Located loose(std::u32string_view folded, Match &m);
    Located loose_items(const RefVector &folded, Match &m);
    Located spaced_str(std::u32string_view folded, Match &m);
    Located spaced_items(const RefVector &folded, Match &m);
    const Compacted &compacted();
    void spaced_match(std::size_t q, std::size_t n, Match &m) const;
    bool update(PyObject *sent, const Match &m);
    bool update_entry(Entries &entries, std::size_t k, PyObject *word_ts, std::size_t global_ci);
    bool store(Entries &entries, std::size_t k, Entry &word_ts, Py_ssize_t i, PyObject *value);
    bool detach(Entries &entries, std::size_t k, Entry &word_ts);
    bool not_found(PyObject *sent_text);

    PyObject *globals_;
    PyObject *timestamps_;
    repair_kernel::ThreadLease<Scratch> scratch_;
    Protected protected_;
    std::u32string &text_;
    std::u32string &norm_;
    std::u32string sought_;  // the code points of the str sentence text being located
    CharMap map_;
    Searcher text_search_;
    Searcher norm_search_;
    std::size_t search_start_ = 0;
    std::size_t far_ = 1;  // every start position from here on finds nothing
    // The normalised text without its white space, and a searcher over it
    // when that is not the normalised text itself; made on first use.
    std::optional<Compacted> compact_;
    std::optional<Searcher> compact_search_;
};

// The character-to-timestamp mapping and the normalised text.
bool Repair::map_text(PyObject *text) {
    code_points(text, text_);
    const Py_ssize_t entries = length_of(timestamps_);
    if (entries < 0) {
        return false;
    }
    if (text_.size() == static_cast<std::size_t>(entries)) {
        map_ = CharMap::identity(text_.size());
    } else {
        bool ok = true;
        map_ = CharMap::by_content(
            text_, [this]() -> std::ptrdiff_t { return length_of(timestamps_); }, ok);
        if (!ok || !report_mapped(globals_, map_.used(), timestamps_)) {
            return false;
        }
    }
    if (!normalized(text_, norm_)) {
        return false;
    }
    std::tie(text_search_, norm_search_) = Searcher::pair(text_, norm_);
    far_ = std::max(text_.size(), norm_.size()) + 1;
    return true;
}

const std::array<Repair::Pass, 3> Repair::str_passes = {&Repair::exact_str, &Repair::stripped_str,
                                                        &Repair::normalised_str};
const std::array<Repair::Pass, 3> Repair::other_passes = {
    &Repair::exact_other, &Repair::stripped_other, &Repair::normalised_other};

// The first pass that finds the sentence text (or fails) answers.
Located Repair::locate(PyObject *sent_text, Match &m) {
    Sought s{sent_text};
    const bool str = PyUnicode_Check(sent_text);
    if (str) {
        code_points(sent_text, sought_);
        s.chars = sought_;
        s.strip = strip_bounds(sought_);
    }
    for (const Pass pass : str ? str_passes : other_passes) {
        const Located r = (this->*pass)(s, m);
        if (r != Located::not_found) {
            return r;
        }
    }
    return Located::not_found;
}

// The passes for a str sentence text.

Located Repair::exact_str(const Sought &s, Match &m) {
    return found_at(text_search_.find(s.chars, search_start_), s.chars.size(), m);
}

Located Repair::stripped_str(const Sought &s, Match &m) {
    const std::u32string_view stripped = s.stripped();
    // Without white space to strip, the exact pass has made this search.
    if (stripped.empty() || stripped.size() == s.chars.size()) {
        return Located::not_found;
    }
    return found_at(text_search_.find(stripped, search_start_), stripped.size(), m);
}

Located Repair::normalised_str(const Sought &s, Match &m) {
    const std::u32string_view stripped = s.stripped();
    if (stripped.empty()) {
        return Located::not_found;
    }
    std::u32string folded;
    if (!normalized(stripped, folded)) {
        return Located::error;
    }
    return loose(folded, m);
}

// The passes for a sentence text that is not a str: the same operations
// tests/reference_repair.py applies to it (list(), strip(), replace(),
// lower(), element comparison), in the same order.

// text.strip(): 1 when the result is true, 0 when it is false, -1 with an
// exception set.
int strip_object(PyObject *text, Ref &stripped) {
    stripped = call_method(text, N.strip);
    return stripped ? PyObject_IsTrue(stripped.get()) : -1;
}

Located Repair::exact_other(const Sought &s, Match &m) { return in_text(s.text, m); }

Located Repair::stripped_other(const Sought &s, Match &m) {
    Ref stripped;
    const int truth = strip_object(s.text, stripped);
    if (truth <= 0) {
        return truth == 0 ? Located::not_found : Located::error;
    }
    const Located r = in_text(stripped.get(), m);
    if (r != Located::found) {
        return r;
    }
    // The match is as long as len(stripped) says.
    const Py_ssize_t n = PyUnicode_Check(stripped.get()) ? PyUnicode_GET_LENGTH(stripped.get())
                                                         : PyObject_Length(stripped.get());
    if (n < 0) {
        return Located::error;
    }
    m.len = static_cast<std::size_t>(n);
    return Located::found;
}

Located Repair::normalised_other(const Sought &s, Match &m) {
    Ref stripped;
    const int truth = strip_object(s.text, stripped);
    if (truth <= 0) {
        return truth == 0 ? Located::not_found : Located::error;
    }
    Ref folded = normalize_object(stripped.get());
    if (!folded) {
        return Located::error;
    }
    if (PyUnicode_Check(folded.get())) {
        return loose(code_points(folded.get()), m);
    }
    RefVector items;
    if (!list_items(folded.get(), items)) {
        return Located::error;
    }
    return loose_items(items, m);
}

// The characters of list(chars) in the text: through the searcher when
// chars is a str, element by element otherwise; the match is as long as
// that list.
Located Repair::in_text(PyObject *chars, Match &m) {
    if (PyUnicode_Check(chars)) {
        const std::u32string needle = code_points(chars);
        return found_at(text_search_.find(needle, search_start_), needle.size(), m);
    }
    RefVector items;
    std::size_t p = npos;
    if (!list_items(chars, items) || !find_items(text_, items, search_start_, p)) {
        return Located::error;
    }
    return found_at(p, items.size(), m);
}

// A normalised sentence text in the normalised text, then both without
// their white space.
Located Repair::loose(std::u32string_view folded, Match &m) {
    const Located r = found_at(norm_search_.find(folded, search_start_), folded.size(), m);
    return r == Located::found ? r : spaced_str(folded, m);
}

Located Repair::loose_items(const RefVector &folded, Match &m) {
    std::size_t p = npos;
    if (!find_items(norm_, folded, search_start_, p)) {
        return Located::error;
    }
    const Located r = found_at(p, folded.size(), m);
    return r == Located::found ? r : spaced_items(folded, m);
}

const Compacted &Repair::compacted() {
    if (!compact_) {
        compact_.emplace(norm_);
        if (!compact_->whole()) {
            compact_search_.emplace(compact_->chars());
        }
    }
    return *compact_;
}

// A match of n characters at index q of the compacted normalised text, as
// positions of the normalised text: its first character to its last.
void Repair::spaced_match(std::size_t q, std::size_t n, Match &m) const {
    const std::size_t first = compact_->position(q);
    m = {first, compact_->position(q + n - 1) - first + 1};
}

// The normalised sentence text and the normalised text compared without
// their white space, from the first character at or after search_start that
// is not white space.
Located Repair::spaced_str(std::u32string_view folded, Match &m) {
    std::u32string needle;
    needle.reserve(folded.size());
    for (const char32_t c : folded) {
        if (!repair_kernel::is_space(c)) {
            needle.push_back(c);
        }
    }
    if (needle.empty()) {
        return Located::not_found;
    }
    const Compacted &compact = compacted();
    // Neither side holds white space: loose() has made this search.
    if (compact.whole() && needle.size() == folded.size()) {
        return Located::not_found;
    }
    Searcher &search = compact.whole() ? norm_search_ : *compact_search_;
    const std::size_t q = search.find(needle, compact.index_from(search_start_));
    if (q == npos) {
        return Located::not_found;
    }
    spaced_match(q, needle.size(), m);
    return Located::found;
}

// The same for the items of a normalised sentence text that is not a str:
// those whose isspace() is false, compared one by one.
Located Repair::spaced_items(const RefVector &folded, Match &m) {
    RefVector needle;
    for (const Ref &item : folded) {
        Ref space = call_method(item.get(), N.isspace);
        const int truth = space ? PyObject_IsTrue(space.get()) : -1;
        if (truth < 0) {
            return Located::error;
        }
        if (!truth) {
            needle.push_back(Ref::borrow(item.get()));
        }
    }
    if (needle.empty()) {
        return Located::not_found;
    }
    const Compacted &compact = compacted();
    std::size_t q = npos;
    if (!find_items(compact.chars(), needle, compact.index_from(search_start_), q)) {
        return Located::error;
    }
    if (q == npos) {
        return Located::not_found;
    }
    spaced_match(q, needle.size(), m);
    return Located::found;
}

// Puts a copy of the protected entry word_ts at position k of the sentence's
// list, which is first itself replaced by a copy on the sentence when it is
// protected; word_ts then names the copy.
bool Repair::detach(Entries &entries, std::size_t k, Entry &word_ts) {
    if (!entries.detached && protected_.contains(entries.list.get())) {
        Ref list = storage_copy(entries.list.get());
        if (!list || PyObject_SetItem(entries.sent, N.timestamp, list.get()) < 0) {
            return false;
        }
        entries.list = std::move(list);
        entries.detached = true;
    }
    word_ts.copy = storage_copy(word_ts.obj);
    if (!word_ts.copy) {
        return false;
    }
    word_ts.obj = word_ts.copy.get();
    return PySequence_SetItem(entries.list.get(), static_cast<Py_ssize_t>(k), word_ts.obj) == 0;
}

// Element i of the entry at position k becomes value, when the entry is a
// list that has that element; a protected entry is copied first.
bool Repair::store(Entries &entries, std::size_t k, Entry &word_ts, Py_ssize_t i, PyObject *value) {
    const int room = has_element(word_ts.obj, i);
    if (room <= 0) {
        return room == 0;
    }
    if (!word_ts.checked) {
        // Protection does not change during the call, and a copy is none.
        word_ts.checked = true;
        if (protected_.contains(word_ts.obj)) {
            // The copy is an exact list; its length is asked again.
            return detach(entries, k, word_ts) && set_element(word_ts.obj, i, value);
        }
    }
    return put_element(word_ts.obj, i, value);
}

bool Repair::update_entry(Entries &entries, std::size_t k, PyObject *entry, std::size_t global_ci) {
    const std::ptrdiff_t idx = map_.at(global_ci);
    if (idx < 0) {
        return true;
    }
    const int seq = is_list_or_tuple(entry);
    if (seq <= 0) {
        return seq == 0;
    }
    Ref start;
    Ref end;
    if (!both_values(timestamps_, idx, start, end)) {
        return false;
    }
    Entry word_ts{entry};
    if (start && !store(entries, k, word_ts, 0, start.get())) {
        return false;
    }
    return !end || store(entries, k, word_ts, 1, end.get());
}

// Copies the timings of a located span into the sentence entry.
bool Repair::update(PyObject *sent, const Match &m) {
    const auto [first, last] = map_.span(m.pos, add_sat(m.pos, m.len));
    Ref value;
    if (first >= 0) {
        if (!ts_value(timestamps_, first, 0, value)) {
            return false;
        }
        if (value && PyObject_SetItem(sent, N.start, value.get()) < 0) {
            return false;
        }
    }
    if (last >= 0) {
        if (!ts_value(timestamps_, last, 1, value)) {
            return false;
        }
        if (value && PyObject_SetItem(sent, N.end, value.get()) < 0) {
            return false;
        }
    }
    Ref own = entry_get(sent, N.timestamp, nullptr);
    if (!own) {
        return false;
    }
    const int truth = PyObject_IsTrue(own.get());
    if (truth <= 0) {
        return truth == 0;
    }
    const int lst = is_list(own.get());
    if (lst <= 0) {
        return lst == 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(own.get()));
    if (!it) {
        return false;
    }
    Entries entries{sent, own};
    // Every entry of the sentence's own list is visited; those past the match
    // are left alone.
    std::size_t k = 0;
    while (Ref word_ts = Ref::steal(PyIter_Next(it.get()))) {
        if (k < m.len && !update_entry(entries, k, word_ts.get(), m.pos + k)) {
            return false;
        }
        ++k;
    }
    return !PyErr_Occurred();
}

bool Repair::not_found(PyObject *sent_text) {
    Ref shown = PyUnicode_CheckExact(sent_text) ? Ref::borrow(sent_text)
                                                : Ref::steal(PyObject_Str(sent_text));
    if (!shown) {
        return false;
    }
    Ref msg = Ref::steal(PyUnicode_FromFormat(
        "Could not find sentence '%U' in global text for timestamp fix", shown.get()));
    if (!log(globals_, N.debug, std::move(msg))) {
        return false;
    }
    std::size_t skip = 0;
    if (PyUnicode_Check(sent_text)) {
        const std::u32string chars = code_points(sent_text);
        const Bounds b = strip_bounds(chars);
        skip = b.end - b.begin;
    } else {
        Ref stripped = call_method(sent_text, N.strip);
        if (!stripped) {
            return false;
        }
        const Py_ssize_t n = PyUnicode_Check(stripped.get()) ? PyUnicode_GET_LENGTH(stripped.get())
                                                             : PyObject_Length(stripped.get());
        if (n < 0) {
            return false;
        }
        skip = static_cast<std::size_t>(n);
    }
    search_start_ = std::min(add_sat(search_start_, skip), text_.size());
    return true;
}

// Locates one sentence entry and repairs it, or logs that it was not found.
bool Repair::sentence(PyObject *sent) {
    Ref sent_text = entry_get(sent, N.text, N.empty);
    if (!sent_text) {
        return false;
    }
    const int truth = PyObject_IsTrue(sent_text.get());
    if (truth <= 0) {
        return truth == 0;
    }
    Match m;
    switch (locate(sent_text.get(), m)) {
    case Located::error: return false;
    case Located::not_found: return not_found(sent_text.get());
    case Located::found: break;
    }
    if (!update(sent, m)) {
        return false;
    }
    // Any start past both texts finds nothing; keep the value bounded.
    search_start_ = std::min(add_sat(m.pos, m.len), far_);
    return true;
}

// An item key read as dict.get(key, default) reads it.
Ref item_get(PyObject *item, PyObject *key, PyObject *def) {
    PyObject *v = PyDict_GetItemWithError(item, key);
    if (v != nullptr) {
        return Ref::borrow(v);
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return Ref::borrow(def);
}

// The elements of list(text), for a text that is not a str, as map_content
// reads a text: the content test of each element (which refuses one that is
// not a str), and an element is a letter when it starts with an ASCII
// letter, the apostrophe when it is that one character.
struct ElementText {
    PyObject *list;  // a list of the mapping's own

    std::size_t size() const noexcept { return static_cast<std::size_t>(PyList_GET_SIZE(list)); }
    PyObject *at(std::size_t i) const noexcept {
        return PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
    }
    int content(std::size_t i) const {
        const Ref yes = is_content_char(at(i));
        return yes ? static_cast<int>(yes.get() == Py_True) : -1;
    }
    bool letter(std::size_t i) const noexcept {
        PyObject *ch = at(i);
        return PyUnicode_Check(ch) && PyUnicode_GET_LENGTH(ch) > 0 &&
               repair_kernel::is_ascii_letter(static_cast<char32_t>(PyUnicode_READ_CHAR(ch, 0)));
    }
    bool apostrophe(std::size_t i) const noexcept {
        PyObject *ch = at(i);
        return PyUnicode_Check(ch) && PyUnicode_GET_LENGTH(ch) == 1 &&
               PyUnicode_READ_CHAR(ch, 0) == '\'';
    }
};

// Only whether each position is mapped: all a text that is refused
// afterwards needs of its mapping.
struct MappedFlags {
    std::vector<bool> flags;

    bool mapped(std::size_t j) const { return flags[j]; }
    void share(std::size_t i, std::size_t) { flags[i] = true; }
    void take(std::size_t i, std::size_t) { flags[i] = true; }
};

// A text that is not a str: list(text) is mapped as a str's characters are
// (the content test of every element, and the debug line when fewer were
// mapped than there are entries); then the normalisation refuses it.
Ref map_then_refuse(PyObject *globals, PyObject *text, PyObject *timestamps) {
    Ref chars = Ref::steal(PySequence_List(text));
    const Py_ssize_t entries = chars ? length_of(timestamps) : -1;
    if (entries < 0) {
        return {};
    }
    if (PyList_GET_SIZE(chars.get()) != entries) {
        const ElementText elements{chars.get()};
        MappedFlags sink{std::vector<bool>(elements.size())};
        const std::size_t used = repair_kernel::map_content(
            elements, sink, [&]() -> std::ptrdiff_t { return length_of(timestamps); });
        if (used == npos || !report_mapped(globals, used, timestamps)) {
            return {};
        }
    }
    PyErr_Format(PyExc_TypeError, "expected string, got '%.200s'", Py_TYPE(text)->tp_name);
    return {};
}

}  // namespace

Ref fix_sentence_timestamps(PyObject *globals, PyObject *item) {
    Ref text = item_get(item, N.text, N.empty);
    if (!text) {
        return {};
    }
    Ref timestamps = item_get(item, N.timestamp, Py_None);
    if (!timestamps) {
        return {};
    }
    Ref sentences = item_get(item, N.sentence_info, Py_None);
    if (!sentences) {
        return {};
    }
    for (PyObject *v : {text.get(), timestamps.get(), sentences.get()}) {
        const int truth = PyObject_IsTrue(v);
        if (truth < 0) {
            return {};
        }
        if (truth == 0) {
            return none();
        }
    }
    if (!PyUnicode_Check(text.get())) {
        return map_then_refuse(globals, text.get(), timestamps.get());
    }

    Repair repair(globals, timestamps.get());
    if (!repair.map_text(text.get())) {
        return {};
    }
    Ref it = Ref::steal(PyObject_GetIter(sentences.get()));
    if (!it) {
        return {};
    }
    while (Ref sent = Ref::steal(PyIter_Next(it.get()))) {
        if (!repair.sentence(sent.get())) {
            return {};
        }
    }
    if (PyErr_Occurred()) {
        return {};
    }
    return none();
}

Ref is_content_char(PyObject *ch) {
    if (PyUnicode_Check(ch)) {
        const bool yes = PyUnicode_GET_LENGTH(ch) > 0 &&
                         is_content_char(static_cast<char32_t>(PyUnicode_READ_CHAR(ch, 0)));
        return Ref::borrow(yes ? Py_True : Py_False);
    }
    if (PyObject_CheckBuffer(ch)) {
        PyErr_SetString(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    } else {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                     Py_TYPE(ch)->tp_name);
    }
    return {};
}

Ref normalize_for_match(PyObject *s) { return normalize_object(s); }

}  // namespace drevant::repair_py
