// Local model references that name nothing (see local_model.h).
#include "engine/local_model.h"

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
        return std::filesystem::status(std::filesystem::path(chars), ec).type() ==
               std::filesystem::file_type::not_found;
    } catch (const std::exception &) {
        return false;  // no memory for the path: let the engine look
    }
}

bool found(const char *setting, PyObject *reference) {
    if (!PyUnicode_Check(reference)) {
        return true;
    }
    // The first characters, for local_only: ASCII as it stands, anything
    // else as a character no rule looks for.
    char head[3] = {};
    const Py_ssize_t n = std::min<Py_ssize_t>(PyUnicode_GET_LENGTH(reference), 3);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(reference, i);
        head[i] = c < 0x80 ? static_cast<char>(c) : '\x7f';
    }
    if (!local_only(std::string_view(head, static_cast<std::size_t>(n)))) {
        return true;
    }
    // The path as the file system takes it; one it cannot take (a lone
    // surrogate) names nothing, as os.path.exists says.
    Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(reference));
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            return false;
        }
        PyErr_Clear();
    } else if (!names_nothing(
                   std::string_view(PyBytes_AS_STRING(encoded.get()),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))))) {
        return true;
    }
    Ref msg = Ref::steal(PyUnicode_FromFormat(
        "%s names no local model (a local path is never looked up on the model hub)", setting));
    if (!msg) {
        return false;
    }
    Ref err = Ref::steal(
        PyObject_CallFunction(PyExc_FileNotFoundError, "iOO", ENOENT, msg.get(), reference));
    if (err) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.get())), err.get());
    }
    return false;
}

}  // namespace drevant::local_model
