"""The README against what it describes: its options and calls tables against
the members' declaration (the type stub, src/drevant.pyi), its quoted
programs against examples/, its links against the files."""
import ast
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
STUB = ast.parse((ROOT / "src" / "drevant.pyi").read_text())
CLASSES = ("ParaformerStreamASR", "ParaformerOfflineASR", "PunctuationModel")


def stub_members(cls):
    """{member name: ast.FunctionDef} of a class in the stub."""
    node, = [n for n in STUB.body if isinstance(n, ast.ClassDef) and n.name == cls]
    return {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}


def stub_params(func):
    """[(name, annotation text, default node or None)] after self/cls."""
    args = func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + list(func.args.defaults)
    return [(a.arg, ast.unparse(a.annotation) if a.annotation else None, d)
            for a, d in zip(args, defaults)
            if a.arg not in ("self", "cls")]


def section(text, heading):
    """The text under a heading, up to the next heading of the same or a higher level."""
    level = heading.split(" ", 1)[0]
    start = text.index("\n" + heading + "\n") + len(heading) + 2
    stop = re.compile(r"^#{1,%d} " % len(level), re.M).search(text, start)
    return text[start:stop.start() if stop else len(text)]


def tables(text):
    """Every markdown table of a text as a list of rows (cells stripped), header dropped."""
    out, rows = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif rows:
            out.append([r for r in rows[2:]])
            rows = []
    return out


def code(cell):
    assert cell.startswith("`") and cell.endswith("`"), cell
    return cell[1:-1]


def options_and_calls(cls):
    found = tables(section(section(README, "## Options"), "### `%s`" % cls))
    assert len(found) == 2, "%s: an options table and a calls table" % cls
    return found


def same_default(cell, node, live_default, module):
    """A README default against the stub's: literals compare by value; a
    default the stub does not spell as a literal (`...`, made when the class
    is created) against the value the README names, read in the module's
    namespace, and the class's own default."""
    try:
        stub_value = ast.literal_eval(node)
    except ValueError:
        stub_value = Ellipsis
    if stub_value is Ellipsis:
        return eval(cell, vars(module)) == live_default
    return ast.literal_eval(cell) == stub_value == live_default


@pytest.mark.parametrize("cls", CLASSES)
def test_options_table_matches_the_stub(cls, drevant):
    options, _ = options_and_calls(cls)
    params = stub_params(stub_members(cls)["__init__"])
    assert [code(r[0]) for r in options] == [p[0] for p in params]
    live = getattr(drevant, cls).__init__.__defaults__
    for (cell_name, cell_type, cell_default, meaning), (name, annotation, default), value in zip(
            options, params, live):
        assert code(cell_type) == annotation, name
        assert same_default(code(cell_default), default, value, drevant), name
        assert meaning, name


@pytest.mark.parametrize("cls", CLASSES)
def test_calls_table_matches_the_stub(cls):
    _, calls = options_and_calls(cls)
    members = stub_members(cls)
    public = [m for m in members if not m.startswith("_") and
              not any(isinstance(d, ast.Name) and d.id == "property"
                      for d in members[m].decorator_list)]
    documented = {}
    for cell, returns in calls:
        func = ast.parse("def %s: pass" % code(cell)).body[0]
        documented[func.name] = func
        assert returns, func.name
    assert sorted(documented) == sorted(public)
    for name, func in documented.items():
        ours = [(n, None if d is None else ast.literal_eval(d))
                for n, _, d in stub_params(func)]
        theirs = [(n, None if d is None else ast.literal_eval(d))
                  for n, _, d in stub_params(members[name])]
        assert ours == theirs, name


def quoted(path):
    """The code block that follows the README's line naming the program."""
    m = re.search(r"^`%s`:\n\n```python\n(.*?)^```$" % re.escape(path), README, re.M | re.S)
    assert m, "%s is not quoted in the README" % path
    return m.group(1)


@pytest.mark.parametrize("name", ["quickstart_stream", "quickstart_offline",
                                  "quickstart_punctuation"])
def test_quick_start_programs_are_quoted_exactly(name):
    path = "examples/%s.py" % name
    assert quoted(path) == (ROOT / path).read_text()


def test_readme_starts_with_the_two_commands():
    first = README.split("```sh\n", 1)[1].split("```", 1)[0].splitlines()
    assert [line.split("#")[0].strip() for line in first] == ["bash scripts/demo",
                                                              "bash scripts/test"]
    assert README.index("```sh") < README.index("\n## ")


@pytest.mark.parametrize("doc", ["README.md"] + sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md")))
def test_links_lead_to_files(doc):
    text = (ROOT / doc).read_text()
    for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", text):
        if "://" in target:
            continue
        assert ((ROOT / doc).parent / target).exists(), "%s links to %s" % (doc, target)
