"""Writes the members' declarations of models.drevant from its type stub.

The stub (src/drevant.pyi) declares every member once: its parameters,
annotations, defaults, return annotation and doc string. This script turns
it into the C++ header the class files include (stdlib only; the build runs
it with the interpreter it builds for):

    python tools/gen_members.py src/drevant.pyi OUT.h          # write OUT.h
    python tools/gen_members.py --check src/drevant.pyi OUT.h  # check OUT.h

The header opens with two checksums: of the stub it was made from (input)
and of its own text below them (output). --check fails when the stub has
changed since (a stale header) or the header's text has (a hand edit); the
build runs it before it compiles anything.

The header has one section per class and one for the module's functions,
each between `#if defined(DREVANT_MEMBERS_<name>)` and `#endif`. A file
includes its section inside its own anonymous namespace, after defining that
macro:

    namespace {
    #define DREVANT_MEMBERS_ParaformerStreamASR
    #include "drevant_members.h"

and gets, for each member `m` (its name without leading and trailing
underscores):
    m_params   the parameter table (binding.h: Param)
    MArg       the named positions of its arguments (DREVANT_ARG)
    m_spec     the member's FuncSpec, whose body is <prefix>_m
and for a class, `class_spec` (classes.h: ClassSpec); for the module's
functions, `module_functions`. The bodies are declared, not defined: the
file defines each one (a body missing there fails the build).

What the stub cannot say is written in marker comments, `#: <marker>`
(several in one comment are separated by commas):
    in a class:       prefix NAME   its bodies are NAME_m (default: m)
    on a def:         super         the body reads the class cell (super())
                      unannotated   the function has no return annotation
                                    (the stub's `-> None` is for type checkers)
                      c_default P=F the default of parameter P is made by
                                    Ref F(PyObject *globals) when the class is
                                    created (the stub shows `...` or the value)
                      exact P       bool or int parameter P takes exactly a
                                    bool (an int: exactly an int, no bool)
                      locals NAME   the function's local functions, the table
                                    NAME the file declares before the include
"""
import argparse
import ast
import hashlib
import io
import pathlib
import re
import sys
import tokenize

STAMP = re.compile(r"// input: sha256:([0-9a-f]{64})\n// output: sha256:([0-9a-f]{64})\n")

# Declared type (annotation text) -> binding.h Kind.
KINDS = {"str": "Str", "int": "Int", "bool": "Bool", "np.ndarray": "Any"}


class StubError(Exception):
    pass


def fail(node, message):
    line = getattr(node, "lineno", "?")
    raise StubError("drevant.pyi:%s: %s" % (line, message))


def c_string(text):
    """A C++ string literal (split at line ends) of UTF-8 text."""
    parts = []
    for line in text.splitlines(keepends=True):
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
        parts.append('"%s"' % "".join(out))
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
    def __init__(self, name, kind, annotation, default, items=None):
        self.name, self.kind, self.annotation, self.default = name, kind, annotation, default
        self.items = items  # the numbers of a list default


class Member:
    def __init__(self, name, qualname, kind, doc, params, returns, ret, cell, local_table):
        self.name, self.qualname, self.kind, self.doc = name, qualname, kind, doc
        self.params, self.returns, self.ret, self.cell = params, returns, ret, cell
        self.local_table = local_table
        self.stem = stem_of(name)


class Section:
    """A class (name, doc string, base or "", lock) or the module's functions."""

    def __init__(self, name, is_class, doc=None, base=None, lock=None):
        self.name, self.is_class = name, is_class
        self.doc, self.base, self.lock = doc, base, lock
        self.prefix = ""
        self.members = []


def literal_default(node, param):
    """The Default expression of a literal default."""
    try:
        value = ast.literal_eval(node)
    except ValueError:
        fail(node, "default of %r is no literal: give it a c_default" % param)
    if value is Ellipsis:
        fail(node, "default of %r is `...`: give it a c_default" % param)
    if isinstance(value, bool):
        return "dbool(%s)" % ("true" if value else "false")
    if isinstance(value, int):
        return "dint(%d)" % value
    if isinstance(value, str):
        return "dstr(%s)" % c_string(value)
    if isinstance(value, list) and all(type(v) is int for v in value):
        return value
    fail(node, "default of %r: no literal of this type (%r)" % (param, type(value).__name__))


def kind_of(node, annotation, param):
    if annotation is None:
        return "Any"
    if annotation in KINDS:
        return KINDS[annotation]
    if annotation.startswith("List["):
        return "List"
    if annotation.startswith("Dict["):
        return "Dict"
    fail(node, "parameter %r: no declared type %r" % (param, annotation))


def read_function(fn, markers, owner):
    first = min([fn.lineno] + [d.lineno for d in fn.decorator_list])
    found = take_markers(markers, first, fn.end_lineno)
    c_defaults, exact = {}, set()
    cell, unannotated, local_table = False, False, None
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
        elif word == "locals" and re.fullmatch(r"\w+", rest):
            local_table = rest
        else:
            raise StubError("drevant.pyi:%d: unknown marker %r" % (line, text))

    kind = "Method"
    for dec in fn.decorator_list:
        name = ast.unparse(dec)
        kind = {"classmethod": "ClassMethod", "staticmethod": "StaticMethod",
                "property": "Property"}.get(name) or fail(dec, "decorator %r" % name)
    if not owner.is_class and kind != "Method":
        fail(fn, "a module function takes no decorator")

    args = fn.args
    if args.posonlyargs or args.vararg or args.kwonlyargs or args.kwarg:
        fail(fn, "every parameter is positional-or-keyword")
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    params = []
    for arg, default in zip(args.args, defaults):
        annotation = ast.unparse(arg.annotation) if arg.annotation is not None else None
        kind_name = kind_of(arg, annotation, arg.arg)
        if arg.arg in exact:
            if kind_name not in ("Bool", "Int"):
                fail(arg, "exact applies to a bool or int parameter, not %r" % arg.arg)
            kind_name = "Exact" + kind_name
            exact.discard(arg.arg)
        value, items = None, None
        if arg.arg in c_defaults:
            if default is None:
                fail(arg, "c_default for %r, which has no default" % arg.arg)
            value = "dmake(%s)" % c_defaults.pop(arg.arg)
        elif default is not None:
            value = literal_default(default, arg.arg)
            if isinstance(value, list):
                value, items = "dlist(%s_%s_default)" % (stem_of(fn.name), arg.arg), value
        params.append(Param(arg.arg, kind_name, annotation, value, items))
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
    qualname = "%s.%s" % (owner.name, fn.name) if owner.is_class else fn.name
    return Member(fn.name, qualname, kind, ast.get_docstring(fn), params, returns, ret, cell,
                  local_table)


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
        else:
            raise StubError("drevant.pyi:%d: unknown marker %r" % (line, text))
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
    default = p.default
    if p.kind != "Any" or p.annotation is not None or default is not None:
        fields.append("Kind::%s" % p.kind)
        fields.append(c_string(p.annotation) if p.annotation is not None else "nullptr")
        if default is not None:
            fields.append(default)
    out.append("    {%s}," % ", ".join(fields))


def write_member(section, m, out):
    body = section.prefix + m.stem
    out.append("// %s" % m.qualname)
    out.append("Ref %s(const Call &c);" % body)
    for p in m.params:
        if p.items is not None:
            out.append("constexpr long %s_%s_default[] = {%s};" % (
                m.stem, p.name, ", ".join(str(v) for v in p.items)))
        elif p.default and p.default.startswith("dmake("):
            out.append("Ref %s(PyObject *globals);" % p.default[len("dmake("):-1])
    table = "%s_params" % m.stem
    if m.params:
        out.append("constexpr Param %s[] = {" % table)
        for p in m.params:
            write_param(p, out)
        out.append("};")
        out.append("struct %sArg {" % camel(m.stem))
        for p in m.params:
            out.append("    DREVANT_ARG(%s, %s);" % (table, p.name))
        out.append("};")
    else:
        out.append("constexpr std::span<const Param> %s = {};" % table)
    out.append("constexpr FuncSpec %s_spec = {" % m.stem)
    out.append('    .name = "%s",' % m.name)
    out.append('    .qualname = "%s",' % m.qualname)
    out.append("    .doc = %s," % (c_string(m.doc) if m.doc is not None else "nullptr"))
    out.append("    .params = %s," % table)
    if m.returns is not None:
        out.append("    .return_annotation = %s," % c_string(m.returns))
    if m.ret != "Any":
        out.append("    .ret = Ret::%s," % m.ret)
    out.append("    .body = %s," % body)
    if m.local_table:
        out.append("    .locals = %s," % m.local_table)
    out.append("};")
    out.append("")


def write_section(section, out):
    macro = "DREVANT_MEMBERS_%s" % section.name
    out.append("#if defined(%s)" % macro)
    out.append("#undef %s" % macro)
    out.append("")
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
    out.append("")
    out.append("#endif  // %s" % macro)
    out.append("")


def generate(source):
    sections = read_stub(source)
    out = [
        "// The members' declarations, generated by tools/gen_members.py from",
        "// src/drevant.pyi: edit the stub, not this file (the build checks both",
        "// checksums above). No include guard: each file includes its own section,",
        "// inside its anonymous namespace (see tools/gen_members.py).",
        "",
    ]
    for section in sections:
        write_section(section, out)
    body = "\n".join(out)
    return "// input: sha256:%s\n// output: sha256:%s\n%s" % (
        sha256(source), sha256(body), body)


def sha256(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def check(source, header):
    """None when `header` is what the stub makes, else why not."""
    stamp = STAMP.match(header)
    if stamp is None:
        return "it carries no checksums"
    if stamp.group(2) != sha256(header[stamp.end():]):
        return "its text was changed by hand (output checksum)"
    if stamp.group(1) != sha256(source):
        return "the stub has changed since it was generated (input checksum)"
    return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="check the header against the stub instead of writing it")
    parser.add_argument("stub", type=pathlib.Path)
    parser.add_argument("header", type=pathlib.Path)
    args = parser.parse_args(argv)
    source = args.stub.read_text(encoding="utf-8")
    if args.check:
        try:
            header = args.header.read_text(encoding="utf-8")
        except OSError as e:
            print("%s: %s" % (args.header, e), file=sys.stderr)
            return 1
        why = check(source, header)
        if why is not None:
            print("%s does not match %s: %s; it is generated by tools/gen_members.py "
                  "(delete it to have the build make it again)" % (args.header, args.stub, why),
                  file=sys.stderr)
            return 1
        return 0
    try:
        text = generate(source)
    except StubError as e:
        print(e, file=sys.stderr)
        return 1
    args.header.parent.mkdir(parents=True, exist_ok=True)
    tmp = args.header.with_suffix(args.header.suffix + ".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(args.header)
    return 0


if __name__ == "__main__":
    sys.exit(main())
