"""The README against what it describes: its options and calls tables against
the members' declaration (the type stub, src/drevant.pyi), its quoted
programs and command lines against examples/, the behaviours it claims
against the module (on the engine stand-in), its links against the files."""
import ast
import pathlib
import re

import numpy as np
import pytest

from host_doubles import CLASSES

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = (ROOT / "README.md").read_text()
STUB = ast.parse((ROOT / "src" / "drevant.pyi").read_text())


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


QUICKSTART = (ROOT / "docs" / "quickstart.md").read_text()


def quoted(doc, path):
    """The code block that follows a document's line naming the program."""
    m = re.search(r"^`%s`:\n\n```python\n(.*?)^```$" % re.escape(path), doc, re.M | re.S)
    assert m, "%s is not quoted" % path
    return m.group(1)


def code_blocks(text, lang):
    return re.findall(r"^```%s\n(.*?)^```$" % lang, text, re.M | re.S)


@pytest.mark.parametrize("name", ["quickstart_stream", "quickstart_offline",
                                  "quickstart_punctuation"])
def test_quick_start_programs_are_quoted_exactly(name):
    path = "examples/%s.py" % name
    assert quoted(QUICKSTART, path) == (ROOT / path).read_text()


def test_the_readme_excerpt_is_the_streaming_program_as_it_stands():
    excerpt = next(b for b in code_blocks(README, "python") if "ParaformerStreamASR(" in b)
    assert excerpt in (ROOT / "examples" / "quickstart_stream.py").read_text()


@pytest.mark.parametrize("doc", [README, QUICKSTART], ids=["README", "quickstart"])
def test_quick_start_command_lines(doc):
    """Each program is run with its arguments in its own order, with the
    staged host tree on the path and the engine's progress bars off."""
    block = next(b for b in code_blocks(doc, "sh") if "quickstart_stream.py" in b)
    lines = [line.split("#")[0].split() for line in block.splitlines()]
    env = next(words for words in lines if words[:1] == ["export"])
    assert "TQDM_DISABLE=1" in env and "PYTHONPATH=build/3.12/host" in env
    runs = {pathlib.Path(w[1]).stem: w[2:] for w in lines if len(w) > 1 and
            w[1].startswith("examples/")}
    assert runs == {"quickstart_stream": ["speech.wav", "/tmp/tiny/stream"],
                    "quickstart_offline": ["meeting.wav", "/tmp/tiny"],
                    "quickstart_punctuation": ["今天天气很好我们出去走走", "/tmp/tiny/punc"]}
    for name in runs:
        assert (ROOT / "examples" / (name + ".py")).is_file()
    made = next(w for w in lines if w[1:2] == ["tools/make_tiny_models.py"])
    assert made[2] == "/tmp/tiny" and (ROOT / made[1]).is_file()


def raising(error):
    def respond(model, kwargs):
        raise error
    return respond


def stream_sends(drevant, engine, chunk, is_final=False):
    """What a stream's generate hands the engine for one chunk (None: no call)."""
    asr = drevant.ParaformerStreamASR()
    engine.respond = [{"text": "x"}]
    asr.generate(chunk, is_final=is_final)
    return dict(engine.calls[-1][1])["input"] if engine.calls else None


def claim_gate(drevant, engine, log):
    assert stream_sends(drevant, engine, np.full(9_600, 327, np.int16)) is None
    assert stream_sends(drevant, engine, np.full(9_600, 327, np.int16), is_final=True) is not None
    assert stream_sends(drevant, engine, np.full(9_600, 328, np.int16)) is not None


def claim_infinities(drevant, engine, log):
    sent = stream_sends(drevant, engine, np.array([np.inf, -np.inf, 0.5]))
    np.testing.assert_array_equal(sent, [1.0, -1.0, 0.5])
    asr = drevant.ParaformerStreamASR()
    asr.cache["kept"] = True
    with pytest.raises(ValueError, match="audio chunk holds 1 NaN or infinite samples"):
        asr.generate(np.array([np.inf, 0.5], np.float32))
    assert asr.cache == {"kept": True}


def claim_stereo_stream(drevant, engine, log):
    x = np.arange(1, 9).astype(np.int16).reshape(4, 2) * 1000
    np.testing.assert_array_equal(stream_sends(drevant, engine, x), x.reshape(-1) / 32768)


def claim_int32_unscaled(drevant, engine, log):
    x = np.array([1 << 20, -(1 << 20)], np.int32)
    np.testing.assert_array_equal(stream_sends(drevant, engine, x), x.astype(np.float64))


def claim_offline_bare_failure(drevant, engine, log):
    engine.respond = raising(AssertionError())
    with pytest.raises(RuntimeError) as err:
        drevant.ParaformerOfflineASR().generate(np.zeros((1_600, 2), np.int16))
    assert str(err.value) == "FunASR离线识别失败: "
    assert type(err.value.__cause__) is AssertionError


def claim_punctuation_falls_back(drevant, engine, log):
    engine.respond = raising(RuntimeError("engine down"))
    assert drevant.PunctuationModel().generate("你好") == "你好"
    assert log.messages("error") == ["Error adding punctuation: engine down"]
    engine.respond = lambda model, kwargs: [{"text": kwargs["input"]}]
    assert drevant.PunctuationModel().generate("你好") == "你好。"


@pytest.mark.parametrize("error", [RuntimeError("Expected one of cpu, cuda, ... : banana"),
                                   FileNotFoundError(2, "no such model")])
def test_punctuation_load_errors_propagate(drevant, engine, log, error):
    """The README: "load errors propagate; only a failed engine call falls back"."""
    assert "load errors propagate; only a failed engine call falls back to the input" in README

    def fail(kwargs):
        raise error
    engine.on_construct = fail
    with pytest.raises(type(error)):
        drevant.PunctuationModel(device="banana").generate("你好")
    assert drevant.PunctuationModel._model_cache == {}


def claim_offline_items(drevant, engine, log):
    item = {"key": "k", "text": "你好。", "timestamp": [[0, 100], [100, 200]],
            "sentence_info": [{"text": "你好。", "start": 0, "end": 200, "spk": 1,
                               "timestamp": [[0, 100], [100, 200]]}]}
    engine.respond = lambda model, kwargs: [dict(item, sentence_info=[
        dict(item["sentence_info"][0])])]
    plain, = drevant.ParaformerOfflineASR().generate(np.zeros(1_600, np.int16))
    assert "spk_list" not in plain and dict(engine.calls[-1][1])["return_raw_text"] is True
    spk, = drevant.ParaformerOfflineASR(spk_model="cam++", enable_spk=True).generate(
        np.zeros(1_600, np.int16))
    assert dict(engine.calls[-1][1])["sentence_timestamp"] is True
    assert spk["spk_list"] == [{"spk": 1, "text": "你好。", "start": 0, "end": 200}]


def claim_stream_key(drevant, engine, log):
    drevant.ParaformerStreamASR()
    assert list(drevant.ParaformerStreamASR._model_cache) == ["paraformer-zh-streaming_v2.0.4_cpu"]


# (what the README says, word for word, and what shows it holds)
CLAIMS = [
    ("A non-final chunk whose peak is below 0.01 (int16: at most\n  327) gives `[]` without an "
     "engine call; a final chunk always reaches the\n  engine.", claim_gate),
    ("float32 infinities are refused; float64 ones are clipped to ±1 and sent", claim_infinities),
    ("an `(n, 2)` chunk is flattened row by row (L R L R ...), not mixed down",
     claim_stereo_stream),
    ("only int16 is scaled (by 2**-15)", claim_int32_unscaled),
    ("the engine raised a bare `AssertionError`, in `err.__cause__`", claim_offline_bare_failure),
    ("a failed engine call gives the input text back", claim_punctuation_falls_back),
    ("when the\n  engine returns it unchanged and it holds none of `。，！？,.!?;:`, a \"。\" is\n"
     "  appended", claim_punctuation_falls_back),
    ("`sentence_info`, its `spk` and `spk_list` come in speaker mode only", claim_offline_items),
    ("(cache key\n`paraformer-zh-streaming_v2.0.4_cpu`: model, revision, device)",
     claim_stream_key),
]


@pytest.mark.parametrize("said, holds", CLAIMS, ids=[c[1].__name__ for c in CLAIMS])
def test_readme_claims_hold(drevant, engine, log, said, holds):
    assert said in README
    holds(drevant, engine, log)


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
