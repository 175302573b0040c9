"""The members as Python functions (what tools see of them) and the classes as
a class statement makes them (bases through __mro_entries__, the metaclass,
the class cell that the constructors' zero-argument super() reads)."""
import copy
import functools
import inspect
import pickle
import types
import typing
from typing import Any, Dict, List, Optional
from unittest import mock

import numpy as np
import pytest

import funasr


def members(d, kinds=(types.FunctionType, classmethod, staticmethod, property)):
    """(label, function) for every function a class holds, the functions
    inside classmethods and staticmethods and the property getter included;
    only those whose class attribute is of one of `kinds`."""
    found = []
    for cls in (d.ParaformerStreamASR, d.ParaformerOfflineASR, d.PunctuationModel):
        for name, member in vars(cls).items():
            if not isinstance(member, kinds):
                continue
            if isinstance(member, (classmethod, staticmethod)):
                member = member.__func__
            elif isinstance(member, property):
                member = member.fget
            if isinstance(member, types.FunctionType):
                found.append(("%s.%s" % (cls.__name__, name), member))
    return found


def local_functions(d):
    native = d.ParaformerOfflineASR._fix_sentence_timestamps.__closure__[0].cell_contents
    (held,) = [r for r in __import__("gc").get_referents(native)
               if isinstance(r, tuple) and r and callable(r[0])]
    return held


def test_every_member_is_a_python_function(drevant):
    found = members(drevant)
    assert len(found) == 9 + 9 + 3
    for label, fn in found + [(f.__qualname__, f) for f in local_functions(drevant)]:
        assert inspect.isfunction(fn), label
        assert fn.__globals__ is vars(drevant), label
        assert fn.__qualname__ == label or "<locals>" in label
        # Every annotation text names something of the module namespace.
        hints = typing.get_type_hints(fn)
        assert set(hints) == set(fn.__annotations__), label


def test_type_hints(drevant):
    S, O = drevant.ParaformerStreamASR, drevant.ParaformerOfflineASR
    assert typing.get_type_hints(S.generate) == {
        "audio": np.ndarray, "is_final": bool, "language": str,
        "return": List[Dict[str, Any]]}
    assert typing.get_type_hints(S.__init__)["chunk_size"] == List[int]
    assert typing.get_type_hints(S._get_or_create_model)["return"] == Optional[funasr.AutoModel]
    assert typing.get_type_hints(O._fix_sentence_timestamps) == {
        "result_item": Dict[str, Any], "return": type(None)}
    assert typing.get_type_hints(vars(S)["is_loaded"].fget) == {"return": bool}


def test_copies_and_pickles_by_reference(drevant):
    S, O = drevant.ParaformerStreamASR, drevant.ParaformerOfflineASR
    for label, fn in members(drevant):
        assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn, label
    # By qualified name, where the class attribute gives the function back (a
    # classmethod's function or a property getter do not pickle, as in Python).
    for label, fn in members(drevant, (types.FunctionType, staticmethod)):
        assert pickle.loads(pickle.dumps(fn)) is fn, label
    # Through the class: a bound classmethod, a staticmethod.
    assert pickle.loads(pickle.dumps(S._get_or_create_model)) == S._get_or_create_model
    assert pickle.loads(pickle.dumps(O._fix_sentence_timestamps)) is O._fix_sentence_timestamps


def test_local_functions_do_not_pickle(drevant):
    # As for any function defined inside another.
    for fn in local_functions(drevant):
        with pytest.raises((pickle.PicklingError, AttributeError)):
            pickle.dumps(fn)


def test_signatures_are_those_of_a_def(drevant):
    for label, fn in members(drevant) + [(f.__qualname__, f) for f in local_functions(drevant)]:
        params = list(inspect.signature(fn).parameters)
        namespace = {}
        exec("def %s(%s): pass" % (fn.__name__, ", ".join(params)), namespace)
        reference = namespace[fn.__name__]
        reference.__defaults__ = fn.__defaults__
        reference.__annotations__ = fn.__annotations__
        assert inspect.signature(fn) == inspect.signature(reference), label
        assert inspect.getfullargspec(fn) == inspect.getfullargspec(reference), label


@pytest.fixture
def restored(drevant):
    """Puts back every attribute of the stream constructor a test changes."""
    fn = drevant.ParaformerStreamASR.__init__
    saved = {k: getattr(fn, k) for k in
             ("__doc__", "__name__", "__qualname__", "__module__", "__annotations__",
              "__defaults__")}
    yield fn
    for k, v in saved.items():
        setattr(fn, k, v)
    fn.__dict__.clear()


def test_attributes_are_writable_with_pythons_effects(drevant, restored):
    S = drevant.ParaformerStreamASR
    fn = restored
    fn.__doc__ = "new doc"
    fn.__name__ = "renamed"
    fn.__qualname__ = "Other.renamed"
    fn.__module__ = "elsewhere"
    fn.__annotations__ = {"model": "int"}
    fn.marker = 7
    assert (fn.__doc__, fn.__name__, fn.__qualname__, fn.__module__) == (
        "new doc", "renamed", "Other.renamed", "elsewhere")
    assert fn.__dict__ == {"marker": 7}
    assert str(inspect.signature(fn)).startswith("(self, model: 'int' = 'paraformer-zh-streaming'")
    # New defaults take effect, and still pass the declared types' checks.
    defaults = list(fn.__defaults__)
    defaults[0] = "other-model"
    fn.__defaults__ = tuple(defaults)
    assert S().model_name == "other-model"
    defaults[0] = None
    fn.__defaults__ = tuple(defaults)
    with pytest.raises(TypeError, match=r"argument 'model' must be str, not NoneType"):
        S()
    fn.__defaults__ = None
    with pytest.raises(TypeError, match=r"missing 10 required positional arguments"):
        S()


def test_autospec_records_the_instance_and_checks_the_signature(drevant):
    S = drevant.ParaformerStreamASR
    inst = S()
    chunk = np.zeros(160, np.int16)
    with mock.patch.object(S, "generate", autospec=True) as generate:
        generate.return_value = [{"text": "x"}]
        assert inst.generate(chunk, is_final=True) == [{"text": "x"}]
        generate.assert_called_once_with(inst, chunk, is_final=True)
        with pytest.raises(TypeError):
            inst.generate(chunk, True, "zh", "extra")
        with pytest.raises(TypeError):
            inst.generate(chunk, final=True)
    with mock.patch.object(S, "_get_or_create_model", autospec=True) as acquire:
        S._get_or_create_model("m")
        acquire.assert_called_once_with("m")


def test_functools_wraps_over_a_member(drevant):
    P = drevant.PunctuationModel
    inner = P.generate

    @functools.wraps(inner)
    def wrapper(*args, **kwargs):
        return inner(*args, **kwargs)

    assert wrapper.__wrapped__ is inner
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__module__) == (
        "generate", "PunctuationModel.generate", "Add punctuation to text.", "models.drevant")
    assert wrapper.__annotations__ == inner.__annotations__
    assert inspect.signature(wrapper) == inspect.signature(inner)
    with mock.patch.object(P, "generate", wrapper):
        p = P()
        p.model = mock.Mock()
        p.model.generate.return_value = [{"text": "好。"}]
        assert p.generate("好") == "好。"


# -- the class statement: fresh interpreters ------------------------------------

# A host base whose creation hooks make an instance of the class being
# created; `made` collects what the instances' base constructor stored.
CREATION_HOOK = """
    import models.base_asr as b

    made = []

    def probe(cls):
        if cls.__name__.startswith("Paraformer"):
            made.append((cls.__name__, cls().model_name))

    class Meta(type(b.BaseASR)):
        {hooks}

    class Base(b.BaseASR, metaclass=Meta):
        {base_hooks}

    b.BaseASR = Base
    {run}
    print(made)
"""

IMPORT = "import models.drevant"

ESCAPE = """
    escaped = []

    class Escaping(type(Base)):
        def __init__(cls, *args, **kwargs):
            super().__init__(*args, **kwargs)
            if cls.__name__.startswith("Paraformer"):
                escaped.append(cls)
                raise LookupError("creation fails after __new__")

    class Base2(b.BaseASR, metaclass=Escaping):
        pass

    b.BaseASR = Base2
    try:
        import models.drevant
    except LookupError:
        pass
    probe(escaped[0])
"""

MADE = ("[('ParaformerStreamASR', 'paraformer-zh-streaming'), "
        "('ParaformerOfflineASR', 'paraformer-zh')]")


@pytest.mark.parametrize("hooks, base_hooks, run, expected", [
    ("pass",
     "def __init_subclass__(cls, **kw):\n"
     "            super().__init_subclass__(**kw)\n"
     "            probe(cls)",
     IMPORT, MADE),
    ("def __new__(mcls, *args, **kwargs):\n"
     "            cls = super().__new__(mcls, *args, **kwargs)\n"
     "            probe(cls)\n"
     "            return cls",
     "pass", IMPORT, MADE),
    ("def __init__(cls, *args, **kwargs):\n"
     "            super().__init__(*args, **kwargs)\n"
     "            probe(cls)",
     "pass", IMPORT, MADE),
    ("pass", "pass", ESCAPE, "[('ParaformerStreamASR', 'paraformer-zh-streaming')]"),
], ids=["base __init_subclass__", "metaclass __new__", "metaclass __init__",
        "escaped from a failed creation"])
def test_constructor_during_class_creation(fresh, hooks, base_hooks, run, expected):
    code = CREATION_HOOK.format(hooks=hooks, base_hooks=base_hooks, run=run)
    assert fresh(code).stdout.strip() == expected


# A metaclass that mishandles the class cell: the error of the class
# statement, then what the constructor of the class that escaped gives; both
# checked against a class statement of the same shape.
CELL_MISHANDLED = """
    import re
    import models.base_asr as b

    escaped = []

    class Meta(type(b.BaseASR)):
        def __new__(mcls, name, bases, ns, **kwargs):
            ns = dict(ns)
            cell = ns.get("__classcell__")
            {before}
            cls = super().__new__(mcls, name, bases, ns, **kwargs)
            {after}
            escaped.append(cls)
            return cls

    class Base(b.BaseASR, metaclass=Meta):
        pass

    def outcome(make):
        # The error, with the class's own repr left out (its module differs).
        try:
            make()
        except Exception as e:
            return type(e).__name__, re.sub(r"<class '[^']*'>", "<class>", str(e))
        return None

    def statement():
        class ParaformerStreamASR(Base):
            def __init__(self):
                super().__init__()

            generate = transcribe = None  # the base's abstract methods

    expected = [outcome(statement), outcome(lambda: escaped[-1]())]
    b.BaseASR = Base
    got = [outcome(lambda: __import__("models.drevant")), outcome(lambda: escaped[-1]())]
    assert escaped[-1].__name__ == "ParaformerStreamASR"
    print(*[g[0] for g in got], got == expected or (got, expected))
"""


@pytest.mark.parametrize("before, after, errors", [
    ("ns.pop('__classcell__', None)", "pass", ["RuntimeError", "NameError"]),
    ("pass", "if cell is not None: cell.cell_contents = int", ["TypeError", "TypeError"]),
], ids=["not propagated", "set to another class"])
def test_class_cell_is_checked(fresh, before, after, errors):
    out = fresh(CELL_MISHANDLED.format(before=before, after=after)).stdout.split()
    assert out == errors + ["True"]


MRO_ENTRIES = """
    import typing
    import models.base_asr as b

    class MixinMeta(type(b.BaseASR)):
        pass

    class Mixin(metaclass=MixinMeta):
        pass

    T = typing.TypeVar("T")

    class GenericBase(b.BaseASR, typing.Generic[T]):
        pass

    class Entries:
        base = b.BaseASR

        def __mro_entries__(self, bases):
            assert bases == (self,)
            return (self.base, Mixin)

    alias = {alias}

    class Statement(alias):
        pass

    b.BaseASR = alias
    import models.drevant as d
    for cls in (d.ParaformerStreamASR, d.ParaformerOfflineASR):
        assert cls.__orig_bases__ == (alias,), cls.__orig_bases__
        assert cls.__bases__ == Statement.__bases__, (cls.__bases__, Statement.__bases__)
        assert type(cls) is type(Statement)
        assert cls().model_name.startswith("paraformer")
    assert "__orig_bases__" not in vars(d.PunctuationModel)
    print(type(d.ParaformerStreamASR).__name__)
"""


@pytest.mark.parametrize("alias, meta", [
    ("GenericBase[int]", "BaseASRMeta"),
    ("Entries()", "MixinMeta"),
], ids=["typing alias", "two entries, derived metaclass"])
def test_bases_resolved_through_mro_entries(fresh, alias, meta):
    assert fresh(MRO_ENTRIES.format(alias=alias)).stdout.strip() == meta


def test_plain_base_has_no_orig_bases(drevant):
    assert "__orig_bases__" not in vars(drevant.ParaformerStreamASR)


# ---------------------------------------------------------------------------
# What tracebacks, inspect and warnings show of the members.

SOURCE = "<models.drevant>"
LOUD = np.full(160, 0.5, np.float32)


class Quiet:
    def info(self, msg):
        pass

    debug = error = info


def failing_calls(d):
    """(label, call, member) for each way an engine failure reaches a member
    that catches it: the call, and the name of the member whose frame the
    caught exception must show first."""
    def stream():
        return d.ParaformerStreamASR()

    def offline():
        inst = d.ParaformerOfflineASR()
        inst.load()
        return inst

    def punctuation():
        inst = d.PunctuationModel()
        inst.load()
        return inst

    return [
        ("stream.generate", lambda: stream().generate(LOUD), "generate"),
        ("stream.stream_generate", lambda: stream().stream_generate(LOUD), "generate"),
        ("stream.transcribe", lambda: stream().transcribe(LOUD), "generate"),
        ("offline.generate", lambda: offline().generate(LOUD), "generate"),
        ("offline.transcribe", lambda: offline().transcribe(LOUD), "generate"),
        ("punctuation.generate", lambda: punctuation().generate("你好"), "generate"),
    ]


@pytest.mark.parametrize("index", range(6), ids=[c[0] for c in failing_calls(None)])
def test_caught_engine_error_shows_the_member(drevant, engine, monkeypatch, index):
    """An exception the body catches has passed through the member's frame,
    as in Python code: its traceback starts there, then the engine's frames."""
    monkeypatch.setattr(drevant, "logger", Quiet())
    raised = []

    def respond(model, kwargs):
        err = ValueError("engine broke")
        raised.append(err)
        raise err

    engine.respond = respond
    label, call, member = failing_calls(drevant)[index]
    if label.startswith("punctuation"):
        assert call() == "你好"  # falls back; the caught exception is the engine's own
        (cause,) = raised
    else:
        with pytest.raises(RuntimeError) as info:
            call()
        cause = info.value.__cause__
        assert cause is raised[0]
    frames = [(f.f_code.co_filename, f.f_code.co_name) for f, _ in
              __import__("traceback").walk_tb(cause.__traceback__)]
    assert frames[0] == (SOURCE, member)
    assert frames[-1][1] == "respond"
    assert [f for f in frames if f[0] == SOURCE] == [(SOURCE, member)]


def test_tracebacks_and_inspect_show_the_defs(drevant, engine, monkeypatch):
    import linecache
    import traceback
    import warnings

    for label, fn in members(drevant) + [(f.__qualname__, f) for f in local_functions(drevant)]:
        assert fn.__code__.co_filename == SOURCE, label
        src = inspect.getsource(fn)
        assert src.strip().startswith("def %s(" % fn.__name__), label
        params = ", ".join(inspect.signature(fn).parameters)
        assert "return _native(%s)" % params in src, label

    monkeypatch.setattr(drevant, "logger", Quiet())

    def respond(model, kwargs):
        warnings.warn("slow model", UserWarning, stacklevel=4)  # the member calling generate
        raise ValueError("engine broke")

    engine.respond = respond
    inst = drevant.ParaformerStreamASR()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError) as info:
            inst.generate(LOUD)
    text = "".join(traceback.format_exception(info.value))
    assert 'File "<models.drevant>"' in text
    assert "def generate(self, audio, is_final, language): return _native(" in text
    (w,) = caught
    assert w.filename == SOURCE
    assert "def generate(" in warnings.formatwarning(w.message, w.category, w.filename,
                                                     w.lineno)

    # checkcache() keeps the entry; after clearcache() it is back once an
    # error has passed through a member.
    linecache.checkcache()
    assert inspect.getsource(drevant.PunctuationModel.load).strip().startswith("def load(")
    engine.respond = lambda model, kwargs: 1 / 0
    linecache.clearcache()
    with pytest.raises(TypeError):
        drevant.PunctuationModel().generate(None)
    with pytest.raises(RuntimeError) as info:
        inst.generate(LOUD)
    assert "def generate(self" in "".join(traceback.format_exception(info.value))
    assert inspect.getsource(drevant.PunctuationModel.load).strip().startswith("def load(")
