// Calls with keywords, as one vectorcall each: the keyword names of every
// shape of call made once, at module exec.
#pragma once

#include "core/ref.h"

#include <cstddef>
#include <type_traits>

namespace drevant {

// A call names each keyword where it passes the value:
//     call(fn, x, kw<"cache">(cache), kw_if<"language">(has_language, language))
// is fn(x, cache=cache[, language=language]), as one vectorcall. Positional
// values come first, then the keywords, in the order the call lists them. The
// tuple of keyword names of each shape of call (one tuple per combination of
// the kw_if keywords it passes) is made once, at module exec (init_constants,
// support.h), so that an import fails there when one cannot be made.

// The most arguments (positional and keyword values) a call passes; checked
// while the program is compiled.
inline constexpr std::size_t kMaxCallArgs = 16;

// A keyword's name as a template argument: kw<"input">.
template <std::size_t L>
struct KeywordName {
    char text[L];
    consteval KeywordName(const char (&s)[L]) {
        for (std::size_t i = 0; i < L; ++i) {
            text[i] = s[i];
        }
    }
};

// A keyword argument: `value` passed as S=value.
template <KeywordName S>
struct Kw {
    static constexpr const char *name = S.text;
    static constexpr bool optional = false;
    PyObject *value;
};

// A keyword argument passed only when `present` (else left out of the call).
template <KeywordName S>
struct KwIf {
    static constexpr const char *name = S.text;
    static constexpr bool optional = true;
    PyObject *value;
    bool present;
};

template <KeywordName S>
constexpr Kw<S> kw(PyObject *value) {
    return {value};
}

template <KeywordName S>
constexpr KwIf<S> kw_if(bool present, PyObject *value) {
    return {value, present};
}

// The arguments of one call as vectorcall takes them: `values` holds the
// positional values, then the keyword values, and has a spare slot in front
// (values[-1]) that the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
// Borrowed for the duration of the call.
struct VectorcallArgs {
    PyObject **values;
    std::size_t count;       // every value
    std::size_t positional;  // the positional ones among them
    PyObject *kwnames;       // tuple of the keyword names, or null
};

inline Ref vectorcall(PyObject *callable, const VectorcallArgs &a) {
    return Ref::steal(PyObject_Vectorcall(
        callable, a.values, a.positional | PY_VECTORCALL_ARGUMENTS_OFFSET, a.kwnames));
}

namespace detail {

template <class T>
inline constexpr bool is_keyword = false;
template <KeywordName S>
inline constexpr bool is_keyword<Kw<S>> = true;
template <KeywordName S>
inline constexpr bool is_keyword<KwIf<S>> = true;

template <class T>
inline constexpr bool is_optional_keyword = false;
template <KeywordName S>
inline constexpr bool is_optional_keyword<KwIf<S>> = true;

// What a positional value stands for in the shape of a call.
struct Positional {
    static constexpr const char *name = nullptr;
    static constexpr bool optional = false;
};

template <class T>
using ShapeOf = std::conditional_t<is_keyword<T>, T, Positional>;

// Every keyword follows the positional values.
template <class... A>
consteval bool keywords_last() {
    constexpr bool keyword[] = {is_keyword<A>..., false};
    for (std::size_t i = 1; i < sizeof...(A); ++i) {
        if (keyword[i - 1] && !keyword[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

// The keyword name tuples of every shape of call, made at module exec. Each
// shape has one, linked into a list when the module's code is loaded (no
// Python object is made then).
class KeywordTuples {
public:
    // At most this many kw_if keywords in one call (2**3 tuples).
    static constexpr std::size_t kMaxOptional = 3;

    KeywordTuples(const char *const *names, const bool *optional, std::size_t count) noexcept;
    KeywordTuples(const KeywordTuples &) = delete;
    KeywordTuples &operator=(const KeywordTuples &) = delete;

    // The names of the call that passes the optional keywords whose bits
    // (in the order of the call) are set in `present`.
    Borrowed names(unsigned present) const noexcept { return Borrowed(tuples_[present]); }

    // Makes the tuples of every shape; false with an exception set.
    static bool make_all();

private:
    bool make();

    const char *const *names_;
    const bool *optional_;
    std::size_t count_;
    PyObject *tuples_[1u << kMaxOptional] = {};
    KeywordTuples *next_;
};

namespace detail {

// The tuples of one shape of call, A... being the shapes of its arguments.
template <class... A>
struct Shape {
    static constexpr const char *names[] = {A::name..., nullptr};
    static constexpr bool optional[] = {A::optional..., false};
    static constexpr std::size_t kCount = (std::size_t{is_keyword<A>} + ... + 0);
    static constexpr std::size_t kOptional = (std::size_t{is_optional_keyword<A>} + ... + 0);
    static_assert(kOptional <= KeywordTuples::kMaxOptional, "too many kw_if keywords in one call");
    static inline KeywordTuples tuples{names + (sizeof...(A) - kCount),
                                       optional + (sizeof...(A) - kCount), kCount};
};

}  // namespace detail

// The stack of one call: its values in order, behind a spare slot, and the
// names of the keywords passed. call() and call_method() make one; a caller
// that hands the call on (engine_call.h) makes its own and passes args().
template <class... A>
class ArgStack {
public:
    static constexpr std::size_t kCapacity = sizeof...(A);
    static_assert(kCapacity <= kMaxCallArgs, "more arguments than a call passes");
    static_assert(detail::keywords_last<A...>(), "positional values come before the keywords");
    static constexpr std::size_t kPositional = (std::size_t{!detail::is_keyword<A>} + ... + 0);

    explicit ArgStack(const A &...args) noexcept {
        (put(args), ...);
        if constexpr (kPositional < kCapacity) {
            kwnames_ = detail::Shape<detail::ShapeOf<A>...>::tuples.names(present_);
        }
    }
    ArgStack(const ArgStack &) = delete;
    ArgStack &operator=(const ArgStack &) = delete;

    // slot 0 is the spare one.
    PyObject **slots() noexcept { return slots_; }
    VectorcallArgs args() noexcept { return {slots_ + 1, count_, kPositional, kwnames_}; }

private:
    template <class T>
    void put(const T &a) noexcept {
        if constexpr (detail::is_optional_keyword<T>) {
            if (a.present) {
                slots_[1 + count_++] = a.value;
                present_ |= bit_;
            }
            bit_ <<= 1;
        } else if constexpr (detail::is_keyword<T>) {
            slots_[1 + count_++] = a.value;
        } else {
            slots_[1 + count_++] = a;
        }
    }

    PyObject *slots_[1 + kCapacity];
    std::size_t count_ = 0;
    unsigned present_ = 0;
    unsigned bit_ = 1;
    PyObject *kwnames_ = nullptr;
};

// callable(args...): positional values (PyObject *), then kw and kw_if
// keywords.
template <class... A>
Ref call(PyObject *callable, const A &...args) {
    ArgStack<A...> stack(args...);
    return vectorcall(callable, stack.args());
}

// obj.name(args...), looked up as a method call does.
template <class... A>
Ref call_method(PyObject *obj, PyObject *name, const A &...args) {
    ArgStack<A...> stack(args...);
    PyObject **slots = stack.slots();
    slots[0] = obj;
    const VectorcallArgs a = stack.args();
    return Ref::steal(PyObject_VectorcallMethod(name, slots, 1 + a.positional, a.kwnames));
}

}  // namespace drevant
