// Local model references that name nothing.
//
// A model reference that can only be a local path (absolute, starting with
// "./" or "../", or from a home directory: "~", "~/...", "~user/...") and
// names nothing that exists would make the engine
// try it as a model-hub name: download attempts under the class lock, empty
// folders in the hub's cache and a misleading "not registered" error. The
// acquisitions refuse it instead, where the engine's construction error
// would come from: under the class lock, for a key not yet cached, before
// the creation is logged and the engine model constructed. Hub names
// ("paraformer-zh", "iic/...") are never looked at here.
//
// A reference from a home directory is expanded as os.path.expanduser does,
// at that same moment: the engine gets the expansion, while the
// configuration, the cache key and the log lines keep the text as given.
#pragma once

#include "core/ref.h"

#include <string_view>

namespace drevant::local_model {

// Whether a reference can only be a local path. Only its first characters
// matter (ASCII; other characters may be passed as anything else).
bool local_only(std::string_view ref) noexcept;

// Whether a path, in UTF-8, names nothing: looking it up finds no such file
// or directory, or cannot look it up at all (a NUL in it, a loop of
// symbolic links on the way, a name part or the whole path too long). Other
// failures, such as a denied permission, do not count: the engine reports
// those itself.
bool names_nothing(std::string_view utf8_path) noexcept;

// The reference the engine gets for `reference`: anything that is not a str,
// or a str that is not local_only, as it is; a local path that names
// something as it is, or expanded when it is from a home directory. Null
// with FileNotFoundError set (errno ENOENT, naming `setting` and the path as
// given) for one that names nothing, a home directory that cannot be
// expanded (no such user) included; null with another error set when the
// expansion itself fails.
Ref for_engine(const char *setting, PyObject *reference);

// for_engine() for the reference a path setting and a name setting give
// (both exact str): the path when it is not empty, else the name.
inline Ref for_engine(const char *path_setting, PyObject *path, const char *name_setting,
                      PyObject *name) {
    return PyUnicode_GET_LENGTH(path) > 0 ? for_engine(path_setting, path)
                                          : for_engine(name_setting, name);
}

}  // namespace drevant::local_model
