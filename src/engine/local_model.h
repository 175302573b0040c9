// Local model references that name nothing.
//
// A model reference that can only be a local path (absolute, or starting
// with "./" or "../") and names nothing that exists would make the engine
// try it as a model-hub name: download attempts under the class lock, empty
// folders in the hub's cache and a misleading "not registered" error. The
// acquisitions refuse it instead, where the engine's construction error
// would come from: under the class lock, for a key not yet cached, before
// the creation is logged and the engine model constructed. Hub names
// ("paraformer-zh", "iic/...") are never looked at here.
#pragma once

#include "core/ref.h"

#include <string_view>

namespace drevant::local_model {

// Whether a reference can only be a local path. Only its first characters
// matter (ASCII; other characters may be passed as anything else).
bool local_only(std::string_view ref) noexcept;

// Whether a path, in UTF-8, names nothing: looking it up finds no such file
// or directory (a path the file system cannot look up at all, such as one
// with a NUL in it, names nothing too). Other failures, such as a denied
// permission, do not count: the engine reports those itself.
bool names_nothing(std::string_view utf8_path) noexcept;

// True when `reference` may go to the engine: anything that is not a str,
// a str that is not local_only, or a local path that names something. False
// with FileNotFoundError set otherwise, naming `setting` and the path.
bool found(const char *setting, PyObject *reference);

// found() for the reference a path setting and a name setting give (both
// exact str): the path when it is not empty, else the name.
inline bool found(const char *path_setting, PyObject *path, const char *name_setting,
                  PyObject *name) {
    return PyUnicode_GET_LENGTH(path) > 0 ? found(path_setting, path) : found(name_setting, name);
}

}  // namespace drevant::local_model
