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
#include "repair_py.h"

#include "repair_kernel.h"
#include "support.h"

#include <algorithm>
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

// The debug line for a text with a different number of content characters
// than timestamp entries: `mapped` of them were mapped, and the entries are
// counted again now, for the message. False with an exception set.
bool log_mapped(PyObject *globals, Py_ssize_t mapped, PyObject *timestamps) {
    const Py_ssize_t shown = length_of(timestamps);
    if (shown < 0) {
        return false;
    }
    return log(
        globals, N.debug,
        Ref::steal(PyUnicode_FromFormat("Mapped %zd content chars but timestamp has %zd entries, "
                                        "proceeding with best-effort alignment",
                                        mapped, shown)));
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

struct Match {
    bool found = false;
    std::size_t pos = 0;
    std::size_t len = 0;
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
    bool locate_str(PyObject *sent_text, Match &m);
    bool locate_other(PyObject *sent_text, Match &m);
    bool update(PyObject *sent, const Match &m);
    bool update_entry(Entries &entries, std::size_t k, PyObject *word_ts, std::size_t global_ci);
    bool store(Entries &entries, std::size_t k, Entry &word_ts, Py_ssize_t i, PyObject *value);
    bool detach(Entries &entries, std::size_t k, Entry &word_ts);
    bool not_found(PyObject *sent_text);
    bool find_in(std::u32string_view hay, Searcher &search, PyObject *chars, std::size_t &pos,
                 std::size_t &len);
    const Compacted &compacted();
    void spaced_str(std::u32string_view folded, Match &m);
    bool spaced_items(const RefVector &folded, Match &m);
    void spaced_match(std::size_t q, std::size_t n, Match &m) const;

    PyObject *globals_;
    PyObject *timestamps_;
    repair_kernel::ThreadLease<Scratch> scratch_;
    Protected protected_;
    std::u32string &text_;
    std::u32string &norm_;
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
        if (!ok) {
            return false;
        }
        const Py_ssize_t now = length_of(timestamps_);
        if (now < 0) {
            return false;
        }
        if (map_.used() != static_cast<std::size_t>(now) &&
            !log_mapped(globals_, static_cast<Py_ssize_t>(map_.used()), timestamps_)) {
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

// The three passes for a str sentence text.
bool Repair::locate_str(PyObject *sent_text, Match &m) {
    const std::u32string chars = code_points(sent_text);
    std::size_t p = text_search_.find(chars, search_start_);
    if (p != npos) {
        m = {true, p, chars.size()};
        return true;
    }
    const Bounds b = strip_bounds(chars);
    if (b.begin == b.end) {
        return true;
    }
    const std::u32string_view stripped(chars.data() + b.begin, b.end - b.begin);
    p = text_search_.find(stripped, search_start_);
    if (p != npos) {
        m = {true, p, stripped.size()};
        return true;
    }
    std::u32string folded;
    if (!normalized(stripped, folded)) {
        return false;
    }
    p = norm_search_.find(folded, search_start_);
    if (p != npos) {
        m = {true, p, folded.size()};
        return true;
    }
    spaced_str(folded, m);
    return true;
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
    m = {true, first, compact_->position(q + n - 1) - first + 1};
}

// The spacing pass for a str sentence text: the normalised sentence text
// and the normalised text compared without their white space, from the
// first character at or after search_start that is not white space.
void Repair::spaced_str(std::u32string_view folded, Match &m) {
    std::u32string needle;
    needle.reserve(folded.size());
    for (const char32_t c : folded) {
        if (!repair_kernel::is_space(c)) {
            needle.push_back(c);
        }
    }
    if (needle.empty()) {
        return;
    }
    const Compacted &compact = compacted();
    // Neither side holds white space: the normalised pass made this search.
    if (compact.whole() && needle.size() == folded.size()) {
        return;
    }
    Searcher &search = compact.whole() ? norm_search_ : *compact_search_;
    const std::size_t q = search.find(needle, compact.index_from(search_start_));
    if (q != npos) {
        spaced_match(q, needle.size(), m);
    }
}

// The spacing pass for the items of a normalised sentence text that is not
// a str: those whose isspace() is false, compared one by one.
bool Repair::spaced_items(const RefVector &folded, Match &m) {
    RefVector needle;
    for (const Ref &item : folded) {
        Ref space = call_method(item.get(), N.isspace);
        const int truth = space ? PyObject_IsTrue(space.get()) : -1;
        if (truth < 0) {
            return false;
        }
        if (!truth) {
            needle.push_back(Ref::borrow(item.get()));
        }
    }
    if (needle.empty()) {
        return true;
    }
    const Compacted &compact = compacted();
    std::size_t q = npos;
    if (!find_items(compact.chars(), needle, compact.index_from(search_start_), q)) {
        return false;
    }
    if (q != npos) {
        spaced_match(q, needle.size(), m);
    }
    return true;
}

// Searches hay for the characters of list(chars): through the searcher when
// chars is a str, element by element otherwise. len is the length of that
// list.
bool Repair::find_in(std::u32string_view hay, Searcher &search, PyObject *chars, std::size_t &pos,
                     std::size_t &len) {
    if (PyUnicode_Check(chars)) {
        const std::u32string needle = code_points(chars);
        pos = search.find(needle, search_start_);
        len = needle.size();
        return true;
    }
    RefVector items;
    if (!list_items(chars, items)) {
        return false;
    }
    len = items.size();
    return find_items(hay, items, search_start_, pos);
}

// The three passes for a sentence text that is not a str: the same
// operations tests/reference_repair.py applies to it (list(), strip(),
// replace(), lower(), element comparison), in the same order.
bool Repair::locate_other(PyObject *sent_text, Match &m) {
    std::size_t p = npos;
    std::size_t len = 0;
    if (!find_in(text_, text_search_, sent_text, p, len)) {
        return false;
    }
    if (p != npos) {
        m = {true, p, len};
        return true;
    }
    Ref stripped = call_method(sent_text, N.strip);
    if (!stripped) {
        return false;
    }
    int truth = PyObject_IsTrue(stripped.get());
    if (truth < 0) {
        return false;
    }
    if (truth) {
        if (!find_in(text_, text_search_, stripped.get(), p, len)) {
            return false;
        }
        if (p != npos) {
            Py_ssize_t n = PyUnicode_Check(stripped.get()) ? PyUnicode_GET_LENGTH(stripped.get())
                                                           : PyObject_Length(stripped.get());
            if (n < 0) {
                return false;
            }
            m = {true, p, static_cast<std::size_t>(n)};
            return true;
        }
    }
    stripped = call_method(sent_text, N.strip);
    if (!stripped) {
        return false;
    }
    truth = PyObject_IsTrue(stripped.get());
    if (truth <= 0) {
        return truth == 0;
    }
    Ref folded = normalize_object(stripped.get());
    if (!folded) {
        return false;
    }
    if (PyUnicode_Check(folded.get())) {
        const std::u32string needle = code_points(folded.get());
        p = norm_search_.find(needle, search_start_);
        if (p != npos) {
            m = {true, p, needle.size()};
        } else {
            spaced_str(needle, m);
        }
        return true;
    }
    RefVector items;
    if (!list_items(folded.get(), items) || !find_items(norm_, items, search_start_, p)) {
        return false;
    }
    if (p != npos) {
        m = {true, p, items.size()};
        return true;
    }
    return spaced_items(items, m);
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
    const bool ok = PyUnicode_Check(sent_text.get()) ? locate_str(sent_text.get(), m)
                                                     : locate_other(sent_text.get(), m);
    if (!ok) {
        return false;
    }
    if (!m.found) {
        return not_found(sent_text.get());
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

// Whether an element of a text that is not a str (a str, once the content
// test has passed) starts with an ASCII letter, or is the apostrophe.
bool starts_with_letter(PyObject *ch) {
    return PyUnicode_Check(ch) && PyUnicode_GET_LENGTH(ch) > 0 &&
           repair_kernel::is_ascii_letter(static_cast<char32_t>(PyUnicode_READ_CHAR(ch, 0)));
}

bool is_apostrophe(PyObject *ch) {
    return PyUnicode_Check(ch) && PyUnicode_GET_LENGTH(ch) == 1 &&
           PyUnicode_READ_CHAR(ch, 0) == '\'';
}

// A text that is not a str: list(text) is mapped as a str's characters are
// (the content test of every element, and the debug line when fewer were
// mapped than there are entries); then the normalisation refuses it.
Ref map_then_refuse(PyObject *globals, PyObject *text, PyObject *timestamps) {
    Ref chars = Ref::steal(PySequence_List(text));  // a list of our own
    const Py_ssize_t entries = chars ? length_of(timestamps) : -1;
    if (entries < 0) {
        return {};
    }
    if (PyList_GET_SIZE(chars.get()) != entries) {
        Py_ssize_t next = 0;
        std::vector<bool> mapped(static_cast<std::size_t>(PyList_GET_SIZE(chars.get())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chars.get()); ++i) {
            PyObject *ch = PyList_GET_ITEM(chars.get(), i);
            Ref content = is_content_char(ch);
            if (!content) {
                return {};
            }
            if (content.get() != Py_True) {
                continue;
            }
            // An element that goes on an English word takes no entry.
            if (starts_with_letter(ch) && i > 0) {
                Py_ssize_t j = i - 1;
                if (j > 0 && is_apostrophe(PyList_GET_ITEM(chars.get(), j))) {
                    --j;
                }
                if (mapped[j] && starts_with_letter(PyList_GET_ITEM(chars.get(), j))) {
                    mapped[i] = true;
                    continue;
                }
            }
            const Py_ssize_t n = length_of(timestamps);
            if (n < 0) {
                return {};
            }
            if (next < n) {
                mapped[i] = true;
                ++next;
            }
        }
        const Py_ssize_t now = length_of(timestamps);
        if (now < 0) {
            return {};
        }
        if (next != now && !log_mapped(globals, next, timestamps)) {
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
