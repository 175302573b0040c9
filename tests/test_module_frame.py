"""The module frame: initialisation, namespace, class creation, the public
surface and the argument conventions shared by every member."""
import ast
import inspect
import os
import pathlib
import pydoc
import sys
import threading
import types

import pytest

# The doc strings' one source is the type stub installed with the module: the
# module must carry exactly the doc strings the stub states.
STUB = pathlib.Path(os.environ["DREVANT_HOST"]) / "models" / "drevant.pyi"


def stub_docs():
    """{None: the module's doc string, class: its doc string, (class, member):
    the member's doc string} as the stub states them (None where it has none)."""
    tree = ast.parse(STUB.read_text())
    docs = {None: ast.get_docstring(tree)}
    for cls in tree.body:
        if isinstance(cls, ast.ClassDef):
            docs[cls.name] = ast.get_docstring(cls)
            for fn in cls.body:
                if isinstance(fn, ast.FunctionDef):
                    docs[cls.name, fn.name] = ast.get_docstring(fn)
    return docs


DOCS = stub_docs()

RECOG = "(self, audio: 'np.ndarray', is_final: 'bool' = False, language: 'str' = 'zh')"
LIST_RET = " -> 'List[Dict[str, Any]]'"

# class, member, kind, signature (the doc string is the stub's)
SURFACE = [
    ("ParaformerStreamASR", "__init__", "method",
     "(self, model: 'str' = 'paraformer-zh-streaming', model_path: 'str' = '', "
     "revision: 'str' = 'v2.0.4', device: 'str' = 'cpu', chunk_size: 'List[int]' = [0, 10, 5], "
     "encoder_chunk_look_back: 'int' = 4, decoder_chunk_look_back: 'int' = 1, "
     "hotwords: 'str' = '', language: 'str' = '', disable_update: 'bool' = True)"),
    ("ParaformerStreamASR", "_get_or_create_model", "classmethod",
     "(cls, model_name: 'str' = '', revision: 'str' = '', device: 'str' = '', "
     "model_path: 'str' = '') -> 'Optional[AutoModel]'"),
    ("ParaformerStreamASR", "load", "method", "(self)"),
    ("ParaformerStreamASR", "_normalize_audio", "method",
     "(self, audio: 'np.ndarray') -> 'np.ndarray'"),
    ("ParaformerStreamASR", "generate", "method", RECOG + LIST_RET),
    ("ParaformerStreamASR", "stream_generate", "method", RECOG + LIST_RET),
    ("ParaformerStreamASR", "transcribe", "method", RECOG + " -> 'str'"),
    ("ParaformerStreamASR", "reset", "method", "(self)"),
    ("ParaformerStreamASR", "is_loaded", "property", "(self) -> 'bool'"),
    ("ParaformerOfflineASR", "__init__", "method",
     "(self, model_type: 'str' = 'paraformer_funasr', model: 'str' = 'paraformer-zh', "
     "model_path: 'str' = '', revision: 'str' = 'v2.0.4', device: 'str' = 'cpu', "
     "language: 'str' = '', spk_model: 'str' = '', spk_model_path: 'str' = '', "
     "spk_revision: 'str' = 'v2.0.4', enable_spk: 'bool' = False, vad_model: 'str' = '', "
     "vad_model_path: 'str' = '', vad_revision: 'str' = 'v2.0.4', punc_model: 'str' = '', "
     "punc_model_path: 'str' = '', punc_revision: 'str' = 'v2.0.4')"),
    ("ParaformerOfflineASR", "_fix_sentence_timestamps", "staticmethod",
     "(result_item: 'Dict[str, Any]') -> 'None'"),
    ("ParaformerOfflineASR", "_get_or_create_model", "classmethod",
     "(cls, " + ", ".join("%s: 'str' = ''" % n for n in (
         "model_name", "revision", "device", "spk_model", "spk_revision", "vad_model",
         "vad_revision", "punc_model", "punc_revision", "model_path", "spk_model_path",
         "vad_model_path", "punc_model_path")) + ") -> 'Optional[AutoModel]'"),
    ("ParaformerOfflineASR", "_get_cache_key", "method", "(self) -> 'str'"),
    ("ParaformerOfflineASR", "load", "method", "(self)"),
    ("ParaformerOfflineASR", "transcribe", "method", RECOG + " -> 'str'"),
    ("ParaformerOfflineASR", "generate", "method", RECOG + LIST_RET),
    ("ParaformerOfflineASR", "stream_generate", "method", RECOG + LIST_RET),
    ("ParaformerOfflineASR", "reset", "method", "(self)"),
    ("PunctuationModel", "__init__", "method",
     "(self, model: 'str' = 'iic/punc_ct-transformer_zh-cn-common-vad_realtime-vocab272727', "
     "revision: 'str' = 'v2.0.4', device: 'str' = 'cpu')"),
    ("PunctuationModel", "load", "method", "(self)"),
    ("PunctuationModel", "generate", "method",
     "(self, text: 'str', language: 'str' = 'zh') -> 'str'"),
]

MEMBER_ORDER = {
    "ParaformerStreamASR": ["__init__", "_get_or_create_model", "load", "_normalize_audio",
                            "generate", "stream_generate", "transcribe", "reset", "is_loaded"],
    "ParaformerOfflineASR": ["__init__", "_fix_sentence_timestamps", "_get_or_create_model",
                             "_get_cache_key", "load", "transcribe", "generate",
                             "stream_generate", "reset"],
    "PunctuationModel": ["__init__", "load", "generate"],
}


def raw_member(cls, name):
    return cls.__dict__[name]


def function_of(member):
    if isinstance(member, (classmethod, staticmethod)):
        return member.__func__
    if isinstance(member, property):
        return member.fget
    return member


@pytest.mark.parametrize("cls_name, name, kind, signature", SURFACE,
                         ids=["%s.%s" % (c, n) for c, n, *_ in SURFACE])
def test_member_surface(drevant, cls_name, name, kind, signature):
    cls = getattr(drevant, cls_name)
    member = raw_member(cls, name)
    expected_type = {"classmethod": classmethod, "staticmethod": staticmethod,
                     "property": property}.get(kind)
    if expected_type is not None:
        assert type(member) is expected_type
    else:
        assert not isinstance(member, (classmethod, staticmethod, property))
    fn = function_of(member)
    if kind == "property":
        assert member.fset is None and member.fdel is None
    assert fn.__name__ == name
    assert fn.__qualname__ == "%s.%s" % (cls_name, name)
    assert fn.__module__ == "models.drevant"
    doc = DOCS[cls_name, name]
    assert (doc is None) == (kind == "property")  # every member but the property has one
    assert fn.__doc__ == doc
    sig = inspect.signature(fn)
    assert str(sig) == signature
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    expected_ann = {p.name: p.annotation for p in sig.parameters.values()
                    if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        expected_ann["return"] = sig.return_annotation
    assert fn.__annotations__ == expected_ann
    assert all(type(v) is str for v in fn.__annotations__.values())
    defaults = tuple(p.default for p in sig.parameters.values() if p.default is not p.empty)
    assert (fn.__defaults__ or ()) == defaults
    assert fn.__kwdefaults__ is None


def test_member_order_and_no_extras(drevant):
    for cls_name, order in MEMBER_ORDER.items():
        cls = getattr(drevant, cls_name)
        own = [k for k in vars(cls) if not k.startswith("__") or k == "__init__"]
        own = [k for k in own if k not in ("_model_cache", "_model_cache_lock", "_cache_lock",
                                          "_abc_impl")]  # the host metaclass adds _abc_impl
        assert own == order


def test_offline_has_no_is_loaded_of_its_own(drevant):
    assert "is_loaded" not in vars(drevant.ParaformerOfflineASR)
    assert drevant.ParaformerOfflineASR.is_loaded is drevant.BaseASR.is_loaded


def test_help_and_pydoc_render_every_class(drevant):
    for name in MEMBER_ORDER:
        text = pydoc.render_doc(getattr(drevant, name), renderer=pydoc.plaintext)
        assert name in text
    text = pydoc.render_doc(drevant.ParaformerStreamASR.generate, renderer=pydoc.plaintext)
    assert "is_final: 'bool' = False" in text


def test_functions_bind_as_methods(drevant):
    S = drevant.ParaformerStreamASR
    inst = S()
    bound = inst.load
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is inst and bound.__func__ is S.__dict__["load"]
    assert list(inspect.signature(inst.generate).parameters) == ["audio", "is_final", "language"]
    assert S._get_or_create_model.__self__ is S
    assert inst._get_or_create_model.__self__ is S
    # The static repair takes no instance.
    fix = drevant.ParaformerOfflineASR.__dict__["_fix_sentence_timestamps"].__func__
    assert drevant.ParaformerOfflineASR._fix_sentence_timestamps is fix


# -- module object and namespace ---------------------------------------------

def test_module_identity_and_namespace(drevant):
    import funasr
    import numpy
    import re
    import typing

    import models.base_asr
    import utils.audio
    import velk_asr_config

    assert drevant.__name__ == "models.drevant"
    assert drevant.__doc__ == DOCS[None] and DOCS[None]
    bound = {
        "np": numpy, "Dict": typing.Dict, "List": typing.List, "Any": typing.Any,
        "Optional": typing.Optional, "AutoModel": funasr.AutoModel, "threading": threading,
        "re": re, "BaseASR": models.base_asr.BaseASR,
        "normalize_audio": utils.audio.normalize_audio, "ModelType": velk_asr_config.ModelType,
    }
    for name, obj in bound.items():
        assert getattr(drevant, name) is obj, name
    order = [k for k in vars(drevant) if not k.startswith("__")]
    assert order == ["np", "Dict", "List", "Any", "Optional", "AutoModel", "threading", "re",
                     "logger", "BaseASR", "normalize_audio", "ModelType",
                     "ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel",
                     "set_engine_threads", "get_engine_threads", "set_stream_batching",
                     "get_stream_batching"]
    assert not [v for v in vars(drevant).values() if isinstance(v, types.BuiltinFunctionType)]


def test_logger_is_the_hosts(fresh):
    fresh("""
        import velk_asr_log, models.drevant as d
        assert d.logger is velk_asr_log.logger
        import models
        assert models.drevant is d
    """)


def test_classes_caches_and_locks(drevant):
    S, O, P = drevant.ParaformerStreamASR, drevant.ParaformerOfflineASR, drevant.PunctuationModel
    objs = [S._model_cache, O._model_cache, P._model_cache,
            S._model_cache_lock, O._model_cache_lock, P._cache_lock]
    assert len({id(o) for o in objs}) == 6
    lock_type = type(threading.Lock())
    for cls, lock_name in ((S, "_model_cache_lock"), (O, "_model_cache_lock"),
                           (P, "_cache_lock")):
        assert type(vars(cls)["_model_cache"]) is dict
        assert type(vars(cls)[lock_name]) is lock_type
        assert cls.__module__ == "models.drevant"
        assert cls.__qualname__ == cls.__name__
        assert cls.__doc__ == DOCS[cls.__name__] and cls.__doc__
        assert vars(cls)["__annotations__"] == {"_model_cache": "Dict[str, AutoModel]"}
    assert S.__bases__ == (drevant.BaseASR,) and O.__bases__ == (drevant.BaseASR,)
    assert type(S) is type(drevant.BaseASR) and type(O) is type(drevant.BaseASR)
    assert P.__bases__ == (object,) and type(P) is type
    assert "_model_cache_lock" not in vars(P) and "_cache_lock" not in vars(S)


def test_classes_created_through_the_base_metaclass(drevant):
    from models.base_asr import BaseASRMeta, RecordingNamespace

    made = {name: (order, ns_type) for name, order, ns_type in BaseASRMeta.history}
    head = ["__module__", "__qualname__", "__doc__", "__annotations__",
            "_model_cache", "_model_cache_lock"]
    for name in ("ParaformerStreamASR", "ParaformerOfflineASR"):
        order, ns_type = made[name]
        assert ns_type is RecordingNamespace
        # The constructors' zero-argument super() makes the class cell, which a
        # class body stores last.
        assert order == head + MEMBER_ORDER[name] + ["__classcell__"]
    assert "PunctuationModel" not in made


def test_default_objects_are_made_once(drevant):
    S = drevant.ParaformerStreamASR
    defaults = S.__init__.__defaults__
    chunk = defaults[4]
    assert chunk == [0, 10, 5]
    a, b = S(), S()
    assert a.chunk_size is chunk and b.chunk_size is chunk
    assert S.__init__.__defaults__ is defaults  # constructions leave the defaults alone


# -- argument conventions ----------------------------------------------------

class StrSub(str):
    pass


class ListSub(list):
    pass


class Num:
    def __index__(self):
        return 7


@pytest.mark.parametrize("kwargs, message", [
    ({"model": None}, "argument 'model' must be str, not NoneType"),
    ({"device": b"cpu"}, "argument 'device' must be str, not bytes"),
    ({"chunk_size": (0, 10, 5)}, "argument 'chunk_size' must be list, not tuple"),
    ({"encoder_chunk_look_back": "4"}, "argument 'encoder_chunk_look_back' must be int, not str"),
    ({"decoder_chunk_look_back": None}, "argument 'decoder_chunk_look_back' must be int, not NoneType"),
])
def test_rejected_arguments(drevant, engine, kwargs, message):
    with pytest.raises(TypeError) as info:
        drevant.ParaformerStreamASR(**kwargs)
    assert str(info.value) == "ParaformerStreamASR.__init__() " + message
    assert not getattr(info.value, "__notes__", None)
    assert engine.constructions == []


@pytest.mark.parametrize("kwargs, param, expected, got", [
    ({"model": StrSub("m")}, "model", "str", "StrSub"),
    ({"chunk_size": ListSub([1])}, "chunk_size", "list", "ListSub"),
])
def test_subclasses_are_rejected_with_a_note(drevant, engine, kwargs, param, expected, got):
    with pytest.raises(TypeError) as info:
        drevant.ParaformerStreamASR(**kwargs)
    assert str(info.value) == (
        "ParaformerStreamASR.__init__() argument '%s' must be %s, not %s" % (param, expected, got))
    assert len(info.value.__notes__) == 1 and "subclass" in info.value.__notes__[0]
    assert engine.constructions == []


@pytest.mark.parametrize("value, received", [
    (4.9, 4), (-4.9, -4), (True, 1), (Num(), 7), (2 ** 70, 2 ** 70),
])
def test_int_parameters_receive_the_converted_value(drevant, value, received):
    inst = drevant.ParaformerStreamASR(encoder_chunk_look_back=value)
    assert type(inst.encoder_chunk_look_back) is int
    assert inst.encoder_chunk_look_back == received


def test_int_conversion_errors_propagate(drevant):
    with pytest.raises(OverflowError):
        drevant.ParaformerStreamASR(encoder_chunk_look_back=float("inf"))
    with pytest.raises(ValueError):
        drevant.ParaformerStreamASR(decoder_chunk_look_back=float("nan"))


@pytest.mark.parametrize("value, stored", [
    (None, False), (0, False), ("", False), ([], False), ("no", True), ([0], True), (2, True),
])
def test_bool_parameters_receive_the_truth_value(drevant, value, stored):
    inst = drevant.ParaformerStreamASR(disable_update=value)
    assert inst.disable_update is stored


def test_bool_conversion_errors_propagate(drevant):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        drevant.ParaformerStreamASR(disable_update=Bad())


@pytest.mark.parametrize("call, message", [
    (lambda S: S("a", "", "v", "cpu", [0], 1, 1, "", "", True, "extra"),
     "ParaformerStreamASR.__init__() takes from 1 to 11 positional arguments but 12 were given"),
    (lambda S: S("a", model="b"),
     "ParaformerStreamASR.__init__() got multiple values for argument 'model'"),
    (lambda S: S(modle="b"),
     "ParaformerStreamASR.__init__() got an unexpected keyword argument 'modle'"),
    (lambda S: S.__dict__["load"](),
     "ParaformerStreamASR.load() missing 1 required positional argument: 'self'"),
    (lambda S: S.__dict__["_normalize_audio"](None),
     "ParaformerStreamASR._normalize_audio() missing 1 required positional argument: 'audio'"),
    (lambda S: S().generate(None, False, "zh", "extra"),
     "ParaformerStreamASR.generate() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda S: S().generate(),
     "ParaformerStreamASR.generate() missing 1 required positional argument: 'audio'"),
])
def test_call_shape_errors_match_python(drevant, call, message):
    with pytest.raises(TypeError) as info:
        call(drevant.ParaformerStreamASR)
    msg = str(info.value)
    # Python 3.13 adds a "Did you mean" hint to unknown keywords.
    assert msg == message or msg.startswith(message + ".")


def test_python_functions_word_errors_the_same_way():
    """Our call-shape messages are Python's own: check the wording against a def."""
    class ParaformerStreamASR:
        def generate(self, audio, is_final=False, language="zh"):
            pass

    with pytest.raises(TypeError, match=r"takes from 2 to 4 positional arguments but 5 were given"):
        ParaformerStreamASR().generate(None, False, "zh", "extra")
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'audio'"):
        ParaformerStreamASR().generate()


# -- initialisation: fresh interpreters --------------------------------------

def test_reimport_gives_the_same_module(fresh):
    fresh("""
        import sys, models.drevant as d1
        cache = d1.ParaformerStreamASR._model_cache
        cls = d1.ParaformerStreamASR
        del sys.modules["models.drevant"]
        import importlib
        d2 = importlib.import_module("models.drevant")
        assert d2 is d1 and d2.ParaformerStreamASR is cls
        assert d2.ParaformerStreamASR._model_cache is cache
        from models.base_asr import BaseASRMeta
        assert [h[0] for h in BaseASRMeta.history] == [
            "BaseASR", "ParaformerStreamASR", "ParaformerOfflineASR"]
    """)


def test_nothing_loads_at_import(fresh):
    fresh("""
        import funasr, models.drevant as d
        assert funasr.engine.constructions == []
        for c in (d.ParaformerStreamASR, d.ParaformerOfflineASR, d.PunctuationModel):
            assert c._model_cache == {}
    """)


def test_failed_import_can_be_retried(fresh):
    fresh("""
        import sys
        sys.modules["funasr"] = None          # the engine cannot be imported
        try:
            import models.drevant
        except ImportError:
            pass
        else:
            raise AssertionError("import should fail")
        assert "models.drevant" not in sys.modules
        del sys.modules["funasr"]
        import models.drevant as d
        assert d.ParaformerStreamASR._model_cache == {}
        assert d.PunctuationModel.__doc__
    """)


@pytest.mark.parametrize("setup, error", [
    ("import velk_asr_log; del velk_asr_log.logger",
     "ImportError: cannot import name 'logger' from 'velk_asr_log'"),
    ("import funasr; del funasr.AutoModel",
     "ImportError: cannot import name 'AutoModel' from 'funasr'"),
    ("import velk_asr_config; velk_asr_config.ModelType.PARAFORMER_FUNASR = 3",
     "TypeError"),
    ("import velk_asr_config; del velk_asr_config.ModelType.PARAFORMER_FUNASR",
     "AttributeError"),
])
def test_import_failures(fresh, setup, error):
    proc = fresh(setup + "\nimport models.drevant\n", check=False)
    assert proc.returncode != 0
    assert error in proc.stderr.strip().splitlines()[-1]


def test_model_type_checks(fresh):
    fresh("""
        import velk_asr_config
        velk_asr_config.ModelType.PARAFORMER_FUNASR = 3
        try:
            import models.drevant
        except TypeError as e:
            assert "str" in str(e) and "int" in str(e), e
        else:
            raise AssertionError("import should fail")
    """)
    fresh("""
        import velk_asr_config
        del velk_asr_config.ModelType.PARAFORMER_FUNASR
        import sys
        try:
            import models.drevant
        except AttributeError:
            pass
        m = sys.modules.get("models.drevant")
        assert m is None
    """)
    fresh("""
        import velk_asr_config
        velk_asr_config.ModelType.PARAFORMER_FUNASR = None
        import models.drevant as d
        assert d.ParaformerOfflineASR.__init__.__defaults__[0] is None
        try:
            d.ParaformerOfflineASR()
        except TypeError as e:
            assert "argument 'model_type' must be str, not NoneType" in str(e)
        else:
            raise AssertionError("construction should fail")
        velk_asr_config.ModelType.PARAFORMER_FUNASR = "other"
        assert d.ParaformerOfflineASR.__init__.__defaults__[0] is None
    """)


def test_exec_on_another_module_object_is_refused(fresh):
    fresh("""
        import ctypes, types, models.drevant as d
        lib = ctypes.PyDLL(d.__file__)
        lib.PyInit_drevant.restype = ctypes.c_void_p
        moddef = lib.PyInit_drevant()
        exec_def = ctypes.pythonapi.PyModule_ExecDef
        exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
        exec_def.restype = ctypes.c_int
        assert exec_def(d, moddef) == 0          # the same object: nothing to do
        other = types.ModuleType("models.drevant")
        try:
            exec_def(other, moddef)
        except RuntimeError as e:
            assert "re-initialisation is not supported" in str(e) or "already" in str(e), e
        else:
            raise AssertionError("exec on a second module object must fail")
        assert not hasattr(other, "np")
    """)


def test_second_interpreter_is_refused(fresh):
    proc = fresh("""
        import os, sys, tempfile, models.drevant
        import _testcapi
        out = tempfile.mktemp()
        code = (
            "try:\\n"
            "    import models.drevant\\n"
            "    r = 'imported'\\n"
            "except ImportError as e:\\n"
            "    r = 'ImportError: ' + str(e)\\n"
            "open(%r, 'w').write(r)\\n" % out)
        _testcapi.run_in_subinterp(code)
        print(open(out).read())
        os.unlink(out)
    """)
    assert proc.stdout.startswith("ImportError"), proc.stdout


@pytest.mark.parametrize("keyword", ["modle", "revison", "x", "MODEL", "model_pat", "self",
                                     "Hotwords", "encoder_chunk_lookback", "z" * 50])
def test_unknown_keyword_message_matches_a_python_function(drevant, keyword):
    """Same wording as a def with the same parameters, on every Python version
    (3.13 adds a "Did you mean" hint)."""
    init = drevant.ParaformerStreamASR.__init__
    params = ", ".join("%s=None" % p for p in inspect.signature(init).parameters)
    namespace = {}
    exec("def __init__(%s): pass" % params, namespace)
    reference = namespace["__init__"]
    with pytest.raises(TypeError) as ours:
        init(None, **{keyword: 1})
    with pytest.raises(TypeError) as theirs:
        reference(None, **{keyword: 1})
    assert str(ours.value) == "ParaformerStreamASR." + str(theirs.value)
