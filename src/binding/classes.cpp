// What the three classes share when they are created.
#include "binding/classes.h"
#include "binding/support.h"

namespace drevant {

bool add_cache_attributes(ClassBuilder &b, PyObject *globals, const char *qualname, const char *doc,
                          const char *lock_name) {
    Ref module = global(globals, N.dunder_name);
    if (!module || !b.set("__module__", module) ||
        !b.set("__qualname__", Ref::steal(PyUnicode_FromString(qualname))) ||
        !b.set("__doc__", Ref::steal(PyUnicode_FromString(doc)))) {
        return false;
    }
    Ref annotations = Ref::steal(PyDict_New());
    Ref text = Ref::steal(PyUnicode_FromString("Dict[str, AutoModel]"));
    if (!annotations || !text ||
        PyDict_SetItem(annotations.get(), N._model_cache, text.get()) < 0) {
        return false;
    }
    if (!b.set("__annotations__", annotations) ||
        !b.set("_model_cache", Ref::steal(PyDict_New()))) {
        return false;
    }
    Ref threading = global(globals, N.threading);
    if (!threading) {
        return false;
    }
    return b.set(lock_name, call_method(threading.get(), N.Lock));
}

Ref make_class(PyObject *globals, const ClassSpec &spec) {
    Ref base;
    if (spec.base != nullptr) {
        Ref name = Ref::steal(PyUnicode_InternFromString(spec.base));
        base = name ? global(globals, name.get()) : Ref();
        if (!base) {
            return {};
        }
    }
    ClassBuilder b(globals, spec.name, base.get());
    if (!b.ok() || !add_cache_attributes(b, globals, spec.name, spec.doc, spec.lock)) {
        return {};
    }
    for (const MemberSpec &member : spec.members) {
        if (!b.member(member)) {
            return {};
        }
    }
    return b.finish();
}

bool init_base(const Def &def, PyObject *self, PyObject *model, PyObject *revision,
               PyObject *device, PyObject *model_type, PyObject *language) {
    Ref klass = def.klass();
    Ref super =
        klass ? call(reinterpret_cast<PyObject *>(&PySuper_Type), klass.get(), self) : Ref();
    Ref base_init = super ? getattr(super.get(), N.init) : Ref();
    if (!base_init) {
        return false;
    }
    Ref read_type;
    if (model_type == nullptr) {
        Ref model_types = global(def.globals(), N.ModelType);
        read_type = model_types ? getattr(model_types.get(), N.PARAFORMER_FUNASR) : Ref();
        if (!read_type) {
            return false;
        }
        model_type = read_type.get();
    }
    return static_cast<bool>(call(base_init.get(), kw<"model">(model), kw<"revision">(revision),
                                  kw<"device">(device), kw<"model_type">(model_type),
                                  kw<"language">(language)));
}

Ref or_default(PyObject *value, const char *fallback) {
    return PyUnicode_GET_LENGTH(value) > 0 ? Ref::borrow(value)
                                           : Ref::steal(PyUnicode_FromString(fallback));
}

}  // namespace drevant
