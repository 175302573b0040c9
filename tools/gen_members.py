"""Writes the members' declarations of models.drevant from its type stub.

The stub (src/drevant.pyi) declares every member once: its parameters,
annotations, defaults, return annotation and doc string. This script turns
it into C++ headers (stdlib only), one per class (the class's `header`
marker names it) and module.h for the module's functions, committed beside
the stub and the files that define the bodies:

    python tools/gen_members.py src/drevant.pyi src          # write them
    python tools/gen_members.py --check src/drevant.pyi src  # check them

--check fails when a header is not exactly what the stub makes (a stale
header, or one edited by hand); every build runs it before it compiles
anything.

A file includes its header inside its own anonymous namespace:

    namespace {
    #include "stream_asr.h"

and gets, for each member `m` (its name without leading and trailing
underscores) of a class whose bodies are prefixed `p_`:
    p_m_impl   the declaration of its body, one typed parameter per declared
               one, after the member's Def (binding.h); the file defines it
               (a body missing there, or one whose parameters differ, fails
               the build; so does a parameter it never reads, in the
               project's builds, unless the definition leaves it unnamed)
    p_m_thunk  converts the arguments by their declared types and calls it
    m_params   the parameter table (binding.h: Param)
    m_spec     the member's FuncSpec
and for a class, `class_spec` (classes.h: ClassSpec); for the module's
functions, `module_functions`. A member's local functions (nested defs in
the stub, made with it) are declared the same way, as members of the
class; their parameters are taken as they come, as a def's annotations
check nothing.

What the stub cannot say is written in marker comments, `#: <marker>`
(several in one comment are separated by commas):
    in a class:       header NAME.h the header its declarations are written to
                      prefix NAME   its bodies are NAME_m_impl (default: m_impl)
    on a def:         super         the body reads the class cell (super())
                      unannotated   the function has no return annotation
                                    (the stub's `-> None` is for type checkers)
                      c_default P=F the default of parameter P is made by
                                    Ref F(PyObject *globals) when the class is
                                    created (the stub shows `...` or the value)
                      exact P       bool or int parameter P takes exactly a
                                    bool (an int: exactly an int, no bool)
"""
import argparse
import ast
import io
import pathlib
import re
import sys
import tokenize


class Converter:
    """How arguments of one declared type reach a body: the C type the body
    takes, the converter of binding.h (convert::NAME) that checks and
    converts them (none: passed as they are), the thunk's local that holds a
    converted value while the body runs (none: the C type itself) and how it
    is passed on, and the C++ form of a literal default (a function of the
    value, None for a value of another type; none: no literal default)."""

    def __init__(self, c_type, function=None, holder=None, default=None):
        self.c_type, self.function, self.holder, self.default = c_type, function, holder, default

    def passed(self, name):
        return "%s.get()" % name if self.holder == "Ref" else name


def str_default(value):
    if type(value) is str:
        return "Ref::steal(PyUnicode_FromString(%s))" % c_string(value)


def int_default(value):
    if type(value) is int:
        return "Ref::steal(PyLong_FromLong(%d))" % value


def bool_default(value):
    if type(value) is bool:
        return "Ref::borrow(%s)" % ("Py_True" if value else "Py_False")


def int_list_default(value):
    if type(value) is list and all(type(v) is int for v in value):
        return "int_list({%s})" % ", ".join(str(v) for v in value)


def literal_of_any_type(value):
    for form in (str_default, bool_default, int_default, int_list_default):
        made = form(value)
        if made is not None:
            return made


# One entry per declared type: the annotation (its text before any `[`), or
# "exact int" and "exact bool" for an `exact` parameter, or "object" for a
# parameter taken as it comes (no annotation, or a local function's).
CONVERTERS = {
    "object": Converter("PyObject *", default=literal_of_any_type),
    "np.ndarray": Converter("PyObject *"),
    "str": Converter("PyObject *", "str", default=str_default),
    "List": Converter("PyObject *", "list", default=int_list_default),
    "Dict": Converter("PyObject *", "dict"),
    "int": Converter("PyObject *", "to_int", holder="Ref", default=int_default),
    "exact int": Converter("PyObject *", "exact_int", default=int_default),
    "bool": Converter("bool", "truth", default=bool_default),
    "exact bool": Converter("bool", "exact_bool", default=bool_default),
}


class StubError(Exception):
    pass


def fail(node, message):
    line = getattr(node, "lineno", "?")
    raise StubError("drevant.pyi:%s: %s" % (line, message))


def c_literal(line):
    """One C++ string literal of a UTF-8 text: printable ASCII as it is,
    everything else escaped."""
    out = []
    for byte in line.encode("utf-8"):
        ch = chr(byte)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif 32 <= byte < 127:
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    return '"%s"' % "".join(out)


def c_string(text):
    """A C++ string literal (split at line ends) of UTF-8 text."""
    parts = [c_literal(line) for line in text.splitlines(keepends=True)]
    return "\n        ".join(parts) if parts else '""'


def camel(stem):
    return "".join(part.capitalize() for part in stem.split("_"))


def stem_of(name):
    return name.strip("_")


# ---------------------------------------------------------------------------
# Markers.

def markers_by_line(source):
    """{line: [marker text, ...]} of every `#: ...` comment."""
    found = {}
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if tok.type == tokenize.COMMENT and tok.string.startswith("#:"):
            marks = [m.strip() for m in tok.string[2:].split(",")]
            found.setdefault(tok.start[0], []).extend(marks)
    return found


def take_markers(markers, first, last):
    """The markers on lines first..last, removed from `markers`."""
    taken = []
    for line in range(first, last + 1):
        taken.extend((line, m) for m in markers.pop(line, []))
    return taken


# ---------------------------------------------------------------------------
# Reading the stub.

class Param:
    def __init__(self, name, converter, annotation, default):
        self.name, self.converter, self.annotation = name, converter, annotation
        self.default = default  # the C++ expression of its default, or None


class Member:
    def __init__(self, name, qualname, kind, doc, params, returns, ret, cell, local_members):
        self.name, self.qualname, self.kind, self.doc = name, qualname, kind, doc
        self.params, self.returns, self.ret, self.cell = params, returns, ret, cell
        self.local_members = local_members
        self.stem = stem_of(name)


class Section:
    """A class (name, doc string, base or "", lock) or the module's functions."""

    def __init__(self, name, is_class, doc=None, base=None, lock=None):
        self.name, self.is_class = name, is_class
        self.doc, self.base, self.lock = doc, base, lock
        self.prefix = ""
        self.header = None if is_class else "module.h"
        self.members = []


def literal_default(node, param, converter):
    """The C++ form of a literal default."""
    try:
        value = ast.literal_eval(node)
    except ValueError:
        fail(node, "default of %r is no literal: give it a c_default" % param)
    if value is Ellipsis:
        fail(node, "default of %r is `...`: give it a c_default" % param)
    form = converter.default(value) if converter.default is not None else None
    if form is None:
        fail(node, "default of %r: no literal of this type (%r)" % (param, type(value).__name__))
    return form


def converter_of(node, annotation, param, exact, taken_as_is):
    """The converter's name of a parameter."""
    if taken_as_is or annotation is None:
        name = "object"
    else:
        name = annotation.split("[", 1)[0]
        if name not in CONVERTERS or name == "object":
            fail(node, "parameter %r: no declared type %r" % (param, annotation))
    if exact:
        if name not in ("bool", "int") or taken_as_is:
            fail(node, "exact applies to a bool or int parameter, not %r" % param)
        name = "exact " + name
    return name


def read_function(fn, markers, owner, outer=None):
    first = min([fn.lineno] + [d.lineno for d in fn.decorator_list])
    nested = [node for node in fn.body if isinstance(node, ast.FunctionDef)]
    found = take_markers(markers, first, nested[0].lineno - 1 if nested else fn.end_lineno)
    c_defaults, exact = {}, set()
    cell, unannotated = False, False
    for line, text in found:
        word, _, rest = text.partition(" ")
        rest = rest.strip()
        if word == "super" and not rest:
            cell = True
        elif word == "unannotated" and not rest:
            unannotated = True
        elif word == "c_default" and re.fullmatch(r"\w+=\w+", rest):
            param, func = rest.split("=")
            c_defaults[param] = func
        elif word == "exact" and re.fullmatch(r"\w+", rest):
            exact.add(rest)
        else:
            raise StubError("drevant.pyi:%d: unknown marker %r" % (line, text))

    kind = "Method"
    for dec in fn.decorator_list:
        name = ast.unparse(dec)
        kind = {"classmethod": "ClassMethod", "staticmethod": "StaticMethod",
                "property": "Property"}.get(name) or fail(dec, "decorator %r" % name)
    if not owner.is_class and kind != "Method":
        fail(fn, "a module function takes no decorator")
    if outer is not None and kind != "Method":
        fail(fn, "a local function takes no decorator")

    args = fn.args
    if args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg:
        fail(fn, "every parameter is positional-or-keyword")
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(args.args, defaults):
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else None
        name = converter_of(arg, annotation, arg.arg, arg.arg in exact, outer is not None)
        exact.discard(arg.arg)
        converter = CONVERTERS[name]
        value = None
        if arg.arg in c_defaults:
            if default is None:
                fail(arg, "c_default for %r, which has no default" % arg.arg)
            value = c_defaults.pop(arg.arg)
        elif default is not None:
            value = literal_default(default, arg.arg, converter)
        params.append(Param(arg.arg, name, annotation, value))
    if c_defaults or exact:
        fail(fn, "markers name no parameter of %s: %s" % (
            fn.name, ", ".join(sorted(set(c_defaults) | exact))))

    returns = None if unannotated or fn.returns is None else ast.unparse(fn.returns)
    if unannotated and fn.returns is None:
        fail(fn, "unannotated on a def without a return annotation")
    ret = "Any"
    if returns == "str":
        ret = "Str"
    elif returns is not None and returns.startswith("List["):
        ret = "List"
    if outer is not None:
        qualname = "%s.<locals>.%s" % (outer, fn.name)
    else:
        qualname = "%s.%s" % (owner.name, fn.name) if owner.is_class else fn.name
    local_members = [read_function(node, markers, owner, qualname) for node in nested]
    return Member(fn.name, qualname, kind, ast.get_docstring(fn), params, returns, ret, cell,
                  local_members)


def read_class(cls, markers):
    if len(cls.bases) > 1 or cls.keywords:
        fail(cls, "a class has one base at most")
    base = ast.unparse(cls.bases[0]) if cls.bases else ""
    locks = [ann.target.id for ann in cls.body
             if isinstance(ann, ast.AnnAssign) and ast.unparse(ann.annotation) == "threading.Lock"]
    if len(locks) != 1:
        fail(cls, "%s needs one class lock (an attribute annotated threading.Lock)" % cls.name)
    doc = ast.get_docstring(cls)
    if doc is None:
        fail(cls, "%s has no doc string" % cls.name)
    section = Section(cls.name, True, doc=doc, base=base, lock=locks[0])
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            section.members.append(read_function(node, markers, section))
    for line, text in take_markers(markers, cls.lineno, cls.end_lineno):
        word, _, rest = text.partition(" ")
        if word == "prefix" and re.fullmatch(r"\w+", rest.strip()):
            section.prefix = rest.strip() + "_"
        elif word == "header" and re.fullmatch(r"\w+\.h", rest.strip()):
            section.header = rest.strip()
        else:
            raise StubError("drevant.pyi:%d: unknown marker %r" % (line, text))
    if section.header is None:
        fail(cls, "%s names no header (a `#: header NAME.h` marker)" % cls.name)
    return section


def read_stub(source):
    tree = ast.parse(source)
    markers = markers_by_line(source)
    classes = []
    module = Section("module", False)
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            classes.append(read_class(node, markers))
        elif isinstance(node, ast.FunctionDef):
            module.members.append(read_function(node, markers, module))
    for line, texts in sorted(markers.items()):
        raise StubError("drevant.pyi:%d: marker %r belongs to no member" % (line, texts[0]))
    return classes + ([module] if module.members else [])


# ---------------------------------------------------------------------------
# Writing the header.

def write_param(p, out):
    fields = ['"%s"' % p.name]
    if p.annotation is not None or p.default is not None:
        fields.append(c_string(p.annotation) if p.annotation is not None else "nullptr")
    if p.default is not None:
        if re.fullmatch(r"\w+", p.default):  # a c_default's function
            fields.append(p.default)
        else:
            fields.append("[](PyObject *) { return %s; }" % p.default)
    out.append("    {%s}," % ", ".join(fields))


def write_thunk(body, m, out):
    impl = body + "_impl"
    params = ["const Def &def"] + ["%s%s" % (CONVERTERS[p.converter].c_type, p.name)
                                   if CONVERTERS[p.converter].c_type.endswith("*")
                                   else "%s %s" % (CONVERTERS[p.converter].c_type, p.name)
                                   for p in m.params]
    out.append("Ref %s(%s);" % (impl, ", ".join(params)))
    out.append("Ref %s_thunk(const Def &def, PyObject *const *%s) {" % (
        body, "args" if m.params else "/*args*/"))
    checks = []
    for i, p in enumerate(m.params):
        c = CONVERTERS[p.converter]
        if c.function is None:
            out.append("    PyObject *%s = args[%d];" % (p.name, i))
            continue
        local = c.holder or c.c_type
        out.append("    %s%s%s;" % (local, "" if local.endswith("*") else " ", p.name))
        checks.append("convert::%s(def, %d, args[%d], %s)" % (c.function, i, i, p.name))
    if checks:
        out.append("    if (!%s) {" % " ||\n        !".join(checks))
        out.append("        return {};")
        out.append("    }")
    passed = ["def"] + [CONVERTERS[p.converter].passed(p.name) for p in m.params]
    out.append("    return %s(%s);" % (impl, ", ".join(passed)))
    out.append("}")


def write_member(section, m, out):
    for local in m.local_members:
        write_member(section, local, out)
    body = section.prefix + m.stem
    out.append("// %s" % m.qualname)
    for p in m.params:
        if p.default is not None and re.fullmatch(r"\w+", p.default):
            out.append("Ref %s(PyObject *globals);" % p.default)
    write_thunk(body, m, out)
    table = "%s_params" % m.stem
    if m.params:
        out.append("constexpr Param %s[] = {" % table)
        for p in m.params:
            write_param(p, out)
        out.append("};")
    else:
        out.append("constexpr std::span<const Param> %s = {};" % table)
    if m.local_members:
        out.append("constexpr const FuncSpec *%s_locals[] = {%s};" % (
            m.stem, ", ".join("&%s_spec" % local.stem for local in m.local_members)))
    out.append("constexpr FuncSpec %s_spec = {" % m.stem)
    out.append('    .name = "%s",' % m.name)
    out.append('    .qualname = "%s",' % m.qualname)
    out.append("    .doc = %s," % (c_string(m.doc) if m.doc is not None else "nullptr"))
    out.append("    .params = %s," % table)
    if m.returns is not None:
        out.append("    .return_annotation = %s," % c_string(m.returns))
    if m.ret != "Any":
        out.append("    .ret = Ret::%s," % m.ret)
    out.append("    .thunk = %s_thunk," % body)
    if m.local_members:
        out.append("    .locals = %s_locals," % m.stem)
    out.append("};")
    out.append("")


def write_section(section, out):
    for m in section.members:
        write_member(section, m, out)
    if section.is_class:
        out.append("constexpr MemberSpec class_members[] = {")
        for m in section.members:
            cell = ", ClassCell::Used" if m.cell else ""
            out.append("    {&%s_spec, MemberKind::%s%s}," % (m.stem, m.kind, cell))
        out.append("};")
        out.append("constexpr ClassSpec class_spec = {")
        out.append('    .name = "%s",' % section.name)
        out.append("    .doc = %s," % c_string(section.doc))
        out.append("    .base = %s," % ('"%s"' % section.base if section.base else "nullptr"))
        out.append('    .lock = "%s",' % section.lock)
        out.append("    .members = class_members,")
        out.append("};")
    else:
        out.append("constexpr const FuncSpec *module_functions[] = {")
        for m in section.members:
            out.append("    &%s_spec," % m.stem)
        out.append("};")


def generate(source):
    """{header's file name: its text}, one header per section."""
    sections = read_stub(source)
    headers = {}
    for section in sections:
        stems = {}
        for m in section.members:
            for member in [m] + m.local_members:
                if member.stem in stems:
                    raise StubError("drevant.pyi: %s and %s share the name %s_spec" % (
                        stems[member.stem], member.qualname, member.stem))
                stems[member.stem] = member.qualname
        if section.header in headers:
            raise StubError("drevant.pyi: two sections write %s" % section.header)
        what = "%s's members" % section.name if section.is_class else "the module's functions"
        out = [
            "// The declarations of %s, generated by tools/gen_members.py" % what,
            "// from drevant.pyi: edit the stub and run the generator, never this file",
            "// (the build fails when the two differ). Included once, by the file that",
            "// defines the bodies, inside its anonymous namespace.",
            "",
        ]
        write_section(section, out)
        headers[section.header] = "\n".join(out) + "\n"
    return headers


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="check the headers against the stub instead of writing them")
    parser.add_argument("stub", type=pathlib.Path)
    parser.add_argument("folder", type=pathlib.Path, help="where the headers are")
    args = parser.parse_args(argv)
    source = args.stub.read_text(encoding="utf-8")
    try:
        headers = generate(source)
    except StubError as e:
        print(e, file=sys.stderr)
        return 1
    if args.check:
        stale = []
        for name, text in headers.items():
            try:
                if (args.folder / name).read_text(encoding="utf-8") != text:
                    stale.append(name)
            except OSError:
                stale.append(name)
        if stale:
            print("%s not what %s makes (a stale header, or one edited by hand); write them "
                  "again: python tools/gen_members.py %s %s"
                  % (", ".join(str(args.folder / n) for n in stale) +
                     (" is" if len(stale) == 1 else " are"), args.stub, args.stub, args.folder),
                  file=sys.stderr)
            return 1
        return 0
    args.folder.mkdir(parents=True, exist_ok=True)
    for name, text in headers.items():
        path = args.folder / name
        tmp = path.with_suffix(path.suffix + ".tmp")
        tmp.write_text(text, encoding="utf-8")
        tmp.replace(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
