// Python side of the sentence timestamp repair: reads a result item's
// objects, runs the code-point repair of repair_kernel.h and writes the sentence
// entries back.
#pragma once

#include "ref.h"

namespace drevant::repair_py {

// ParaformerOfflineASR._fix_sentence_timestamps(result_item): item is an
// exact dict. Returns a new reference to None, or NULL with an exception set.
PyObject *fix_sentence_timestamps(PyObject *globals, PyObject *item);

// Bodies of the local functions _is_content_char(ch) and
// _normalize_for_match(s); any object may be passed.
PyObject *is_content_char(PyObject *ch);
PyObject *normalize_for_match(PyObject *s);

}  // namespace drevant::repair_py
