// Calls with keywords (see call.h): the keyword name tuples of every shape
// of call.
#include "core/call.h"

#include "core/state.h"

#include <cstddef>

namespace drevant {

KeywordTuples::KeywordTuples(const char *const *names, const bool *optional,
                             std::size_t count) noexcept
    : names_(names), optional_(optional), count_(count), next_(g_state.keyword_tuples) {
    g_state.keyword_tuples = this;
}

// One tuple per combination of the optional keywords, each holding the
// interned names (the very objects of N) of the keywords it passes, in order.
bool KeywordTuples::make() {
    std::size_t optional = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        optional += optional_[i] ? 1 : 0;
    }
    for (unsigned present = 0; present < (1u << optional); ++present) {
        Ref names[kMaxCallArgs];
        Py_ssize_t n = 0;
        unsigned bit = 1;
        for (std::size_t i = 0; i < count_; ++i) {
            if (optional_[i]) {
                const bool passed = (present & bit) != 0;
                bit <<= 1;
                if (!passed) {
                    continue;
                }
            }
            names[n] = Ref::steal(PyUnicode_InternFromString(names_[i]));
            if (!names[n++]) {
                return false;
            }
        }
        Ref tuple = Ref::steal(PyTuple_New(n));
        if (!tuple) {
            return false;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(tuple.get(), i, names[i].release());
        }
        // Replaces what an earlier, failed exec left there.
        Py_XSETREF(tuples_[present], tuple.release());
    }
    return true;
}

bool KeywordTuples::make_all() {
    for (KeywordTuples *t = g_state.keyword_tuples; t != nullptr; t = t->next_) {
        if (!t->make()) {
            return false;
        }
    }
    return true;
}

}  // namespace drevant
