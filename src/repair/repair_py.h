// Python side of the sentence timestamp repair: reads a result item's
// objects, runs the code-point repair of repair_kernel.h and writes the sentence
// entries back.
#pragma once

#include "core/ref.h"

namespace drevant::repair_py {

// ParaformerOfflineASR._fix_sentence_timestamps(result_item): item is an
// exact dict. Returns None, or an empty Ref with an exception set.
Ref fix_sentence_timestamps(PyObject *globals, PyObject *item);

// Bodies of the local functions _is_content_char(ch) and
// _normalize_for_match(s); any object may be passed.
Ref is_content_char(PyObject *ch);
Ref normalize_for_match(PyObject *s);

}  // namespace drevant::repair_py
