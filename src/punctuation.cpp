// PunctuationModel: punctuation restoration of plain text.
#include "classes.h"
#include "support.h"

namespace drevant {

namespace {

PyObject *not_yet(const Call &c) {
    PyErr_Format(PyExc_NotImplementedError, "%U is not available yet", c.fn->qualname);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The class surface.

constexpr Param init_params[] = {
    {"self"},
    {"model", Kind::Str, "str", dstr("iic/punc_ct-transformer_zh-cn-common-vad_realtime-vocab272727")},
    {"revision", Kind::Str, "str", dstr("v2.0.4")},
    {"device", Kind::Str, "str", dstr("cpu")},
};

constexpr Param self_only[] = {{"self"}};

constexpr Param generate_params[] = {
    {"self"},
    {"text", Kind::Str, "str"},
    {"language", Kind::Str, "str", dstr("zh")},
};

const FuncSpec init_spec = {
    "__init__", "PunctuationModel.__init__", "Initialize punctuation model.",
    init_params, nullptr, Ret::Any, not_yet,
};

const FuncSpec load_spec = {
    "load", "PunctuationModel.load", "Load the model.",
    self_only, nullptr, Ret::Any, not_yet,
};

const FuncSpec generate_spec = {
    "generate", "PunctuationModel.generate", "Add punctuation to text.",
    generate_params, "str", Ret::Str, not_yet,
};

}  // namespace

Ref make_punctuation_class(PyObject *globals) {
    ClassBuilder b(globals, "PunctuationModel", nullptr);
    if (!b.ok() ||
        !add_cache_attributes(b, globals, "PunctuationModel",
                              "FunASR punctuation model for post-processing.", "_cache_lock") ||
        !b.method(init_spec) || !b.method(load_spec) || !b.method(generate_spec)) {
        return {};
    }
    return b.finish();
}

}  // namespace drevant
