// Local model references that name nothing (see local_model.h).
#include "engine/local_model.h"

#include "core/call.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace drevant::local_model {

namespace {

constexpr bool is_separator(char c) noexcept {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

}  // namespace

bool local_only(std::string_view ref) noexcept {
    if (ref.empty()) {
        return false;
    }
    if (is_separator(ref[0])) {
        return true;  // absolute (on Windows: rooted, or a UNC path)
    }
    if (ref[0] == '~') {
        return true;  // a home directory, or a path from one
    }
#ifdef _WIN32
    if (ref.size() >= 3 && ref[1] == ':' && is_separator(ref[2]) &&
        ((ref[0] >= 'A' && ref[0] <= 'Z') || (ref[0] >= 'a' && ref[0] <= 'z'))) {
        return true;  // a drive letter
    }
#endif
    const std::size_t dots = ref.starts_with("..") ? 2 : ref.starts_with(".") ? 1 : 0;
    return dots > 0 && ref.size() > dots && is_separator(ref[dots]);
}

bool names_nothing(std::string_view utf8_path) noexcept {
    if (utf8_path.find('\0') != std::string_view::npos) {
        return true;
    }
    try {
        const std::u8string chars(utf8_path.begin(), utf8_path.end());
        std::error_code ec;
        if (std::filesystem::status(std::filesystem::path(chars), ec).type() ==
            std::filesystem::file_type::not_found) {
            return true;
        }
        // A path that cannot be looked up cannot name a model directory.
        return ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long;
    } catch (const std::exception &) {
        return false;  // no memory for the path: let the engine look
    }
}

namespace {

// Whether a str reference can only be a local path, from its first
// characters: ASCII as they stand, anything else as a character no rule
// looks for.
bool str_local_only(PyObject *reference) {
    char head[3] = {};
    const Py_ssize_t n = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(reference), 3);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(reference, i);
        head[i] = c < 0x80 ? static_cast<char>(c) : '\x7f';
    }
    return local_only(std::string_view(head, static_cast<std::size_t>(n)));
}

// os.path.expanduser(reference): a str, or null with an error set.
Ref expand_user(PyObject *reference) {
    // Not an import from the running frame (the module namespace has no
    // __builtins__ of its own).
    Ref os = Ref::steal(PyImport_ImportModuleLevel("os", nullptr, nullptr, nullptr, 0));
    Ref os_path = os ? Ref::steal(PyObject_GetAttrString(os.get(), "path")) : Ref();
    Ref expand = os_path ? Ref::steal(PyObject_GetAttrString(os_path.get(), "expanduser")) : Ref();
    Ref expanded = expand ? call(expand.get(), reference) : Ref();
    if (expanded && !PyUnicode_Check(expanded.get())) {
        PyErr_Format(PyExc_TypeError, "os.path.expanduser() returned %T, not str", expanded.get());
        return {};
    }
    return expanded;
}

// Whether a path names nothing, as the file system takes it: a str that it
// cannot take at all (a lone surrogate) names nothing, as os.path.exists
// says. -1 with an error set.
int path_names_nothing(PyObject *path) {
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(path));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            return -1;
        }
        PyErr_Clear();
        return 1;
    }
    return names_nothing(
        std::string_view(PyBytes_AS_STRING(encoded.get()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))));
}

// Sets the FileNotFoundError for `reference`, given to `setting`, that names
// nothing; `expanded` is what it expands to (itself when it is no home
// directory's), or null when its home directory is unknown.
void refuse(const char *setting, PyObject *reference, PyObject *expanded) {
    constexpr const char *kNever = "a local path is never looked up on the model hub";
    Ref msg;
    if (expanded == nullptr) {
        msg = Ref::steal(PyUnicode_FromFormat(
            "%s names no local model (no home directory is known for it; %s)", setting, kNever));
    } else if (expanded != reference) {
        msg = Ref::steal(PyUnicode_FromFormat("%s names no local model (it expands to %R; %s)",
                                              setting, expanded, kNever));
    } else {
        msg = Ref::steal(PyUnicode_FromFormat("%s names no local model (%s)", setting, kNever));
    }
    if (!msg) {
        return;
    }
    Ref err = Ref::steal(
        PyObject_CallFunction(PyExc_FileNotFoundError, "iOO", ENOENT, msg.get(), reference));
    if (err) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.get())), err.get());
    }
}

}  // namespace

Ref for_engine(const char *setting, PyObject *reference) {
    if (!PyUnicode_Check(reference) || !str_local_only(reference)) {
        return Ref::borrow(reference);
    }
    Ref path = Ref::borrow(reference);
    if (PyUnicode_READ_CHAR(reference, 0) == '~') {
        path = expand_user(reference);
        if (!path) {
            return {};
        }
        const int same = PyUnicode_Compare(path.get(), reference);
        if (same == -1 && PyErr_Occurred()) {
            return {};
        }
        if (same == 0) {
            refuse(setting, reference, nullptr);  // no such user, or no home at all
            return {};
        }
    }
    const int nothing = path_names_nothing(path.get());
    if (nothing != 0) {
        if (nothing > 0) {
            refuse(setting, reference, path.get());
        }
        return {};
    }
    return path;
}

}  // namespace drevant::local_model
