#!/usr/bin/python3
"""The docs' tables of JSON keys against the programs and the job reader.

    check_json_tables.py DOCS_DIR BUILD_DIR

Each table follows a line `<!-- json: NAME -->` on its page under DOCS_DIR
(blank lines between them allowed), once in the whole docs folder. Its
first column, Key, holds one key in backticks per row; its Type column
names the value's JSON type: `string`, `integer`, `number` (an integer or
not), `boolean`, `object`, `array`, `array of objects`, `array of strings`.

Optional keys: a key that is not in every object of its kind says
"(optional)" in its Type cell (`string (optional)`), and its Meaning cell
says when it is there. Every other key must be in every object the runs
below produce at its level.

The job file's two tables (`job`: the top level; `job fx_chain entry`: each
chain entry) have the columns Key | Type | Default | Meaning and are checked
against the source of the job reader, the files SRC/job/*.cpp of the source
tree whose docs folder DOCS_DIR is (the group bridge's group file,
group_settings.cpp, is no job and is left out). Keys read there are the
string literals given to `FindMember("...")`, `std::strcmp(name, "...")`,
`lookupJobNumber(text, "...", ...)`, `lookupJobFlag(text, "...")` and
`text.find("\\"...\\"")`; those of chain_slots.cpp (the reader of fx_chain's
entries) are entry keys, the others top-level ones. A key read there that
the table lacks fails, as does a row whose key is read nowhere. The members
the client library adds to the bridge's copy of a job
(`jobTextWithMember(..., "\\"KEY\\": ...")` in SRC/client/*.cpp) must be
top-level rows too.

The report's tables are checked against the Python module too: every key
SRC/python/tarvo/cluster.py (`tarvo.render_files`) puts into the report's
top level (the dict `summary`) or into a file entry (the dict `entry`:
its literal, `entry["KEY"] = ...`, `entry.update(KEY=...)`,
`entry.setdefault("KEY", ...)`) must have a row, marked "(optional)" where
tarvo_render does not write it.

The other tables have the columns Key | Type | Meaning and are checked
against real output, each program bounded by 60 s, in a temporary HOME:
- `scan plugin`, `scan parameter`, `scan preset`, `scan failed`:
  BUILD_DIR/tarvo_scan --json over /usr/lib/vst3/ZamCompX2.vst3, an LV2 zam
  bundle (ZamTube.lv2, whose parameters include an enumeration and which
  has presets, else the first /usr/lib/lv2/Zam*.lv2) and an empty folder
  `x.vst3`, which fails. An entry with "status": "failed" is a failed
  bundle's; every other entry a plug-in's, its `parameters` and `presets`
  objects the parameter and preset tables'.
- `report`, `report settings`, `report file`: BUILD_DIR/tarvo_render over a
  pass-through job in a batch of two short WAV files and one `.wav` that is
  no audio (a failed file), `--out-dir` and `--report` in the temporary
  folder.
A key in the output that its table lacks fails, as does a row without
"(optional)" whose key some object of its kind lacks, and a value whose
JSON type is not the one the Type cell names.

Python 3 standard library only; one line per table, exit code 1 on any
mismatch (2 for a wrong command line).
"""

import ast
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

from marked_tables import marked_table

TIMEOUT = 60
JOB_COLUMNS = ["Key", "Type", "Default", "Meaning"]
OUTPUT_COLUMNS = ["Key", "Type", "Meaning"]
OPTIONAL = "(optional)"

# Each table: its marker's name, its page, its columns.
TABLES = [
    ("job", "job-file.md", JOB_COLUMNS),
    ("job fx_chain entry", "job-file.md", JOB_COLUMNS),
    ("scan plugin", "scanning.md", OUTPUT_COLUMNS),
    ("scan parameter", "scanning.md", OUTPUT_COLUMNS),
    ("scan preset", "scanning.md", OUTPUT_COLUMNS),
    ("scan failed", "scanning.md", OUTPUT_COLUMNS),
    ("report", "rendering.md", OUTPUT_COLUMNS),
    ("report settings", "rendering.md", OUTPUT_COLUMNS),
    ("report file", "rendering.md", OUTPUT_COLUMNS),
]

VST3_BUNDLE = Path("/usr/lib/vst3/ZamCompX2.vst3")
LV2_FOLDER = Path("/usr/lib/lv2")
LV2_BUNDLE = "ZamTube.lv2"

# The job reader's source: which file reads which level.
JOB_READER_EXCLUDED = {"group_settings.cpp"}  # a group bridge's group file, no job
JOB_ENTRY_READER = "chain_slots.cpp"
KEY_READS = [
    re.compile(r'\bFindMember\(\s*"([^"\\]+)"\s*\)'),
    re.compile(r'\bstrcmp\(\s*\w+\s*,\s*"([^"\\]+)"\s*\)'),
    re.compile(r'\blookupJob(?:Number|Flag)\(\s*\w+\s*,\s*"([^"\\]+)"'),
    re.compile(r'\.find\(\s*"\\"([^"\\]+)\\""\s*\)'),
]
ADDED_MEMBER = re.compile(r'\bjobTextWithMember\(\s*\w+\s*,\s*"\\"([^"\\]+)\\"')

# JSON types as the Type column names them, and the Python values they take.
TYPES = {
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
}
ELEMENT_TYPES = {"strings": "string", "objects": "object", "numbers": "number", "integers": "integer"}


# --- the tables -------------------------------------------------------------

def marker(name):
    return "<!-- json: %s -->" % name


def type_test(cell):
    """(test of a value, whether the key is optional) for a Type cell, or (None, why not)."""
    optional = OPTIONAL in cell
    text = cell.replace(OPTIONAL, "").strip()
    match = re.fullmatch(r"array of (\w+)", text)
    if match:
        element = ELEMENT_TYPES.get(match.group(1))
        if element is None:
            return None, "names no JSON type of elements: %r" % cell
        each = TYPES[element]
        return (lambda v: isinstance(v, list) and all(each(x) for x in v)), optional
    if text in TYPES:
        return TYPES[text], optional
    return None, "names no JSON type (%s): %r" % (", ".join(sorted(TYPES)), cell)


def read_table(docs, name, page_name, columns):
    """({key: row}, where, problems); rows are None when there is no table."""
    found, where, problems = marked_table(docs, marker(name), page_name, columns)
    if found is None:
        return None, where, problems
    rows = {}
    for row in found:
        line_name = row["line"]
        empty = [column for column in columns if not row[column]]
        if empty:
            problems.append("%s: empty %s cell (write — for none)" % (line_name, ", ".join(empty)))
        key = re.fullmatch(r"`([^`]+)`", row["Key"])
        if key is None:
            problems.append("%s: the Key cell is not one key in backticks: %r" % (line_name, row["Key"]))
            continue
        test, detail = type_test(row["Type"])
        if test is None:
            problems.append("%s: the Type cell %s" % (line_name, detail))
            continue
        row["test"], row["optional"] = test, detail
        if key.group(1) in rows:
            problems.append("%s: `%s` has a row already (%s)" % (line_name, key.group(1), rows[key.group(1)]["line"]))
        rows[key.group(1)] = row
    if not rows and not problems:
        problems.append("%s: the table has no rows" % where)
    return rows, where, problems


# --- the job reader's source ------------------------------------------------

def without_comments(text):
    """C++ text without its comments (string literals kept as they are)."""
    out = []
    at = 0
    while at < len(text):
        if text.startswith("//", at):
            end = text.find("\n", at)
            at = len(text) if end < 0 else end
        elif text.startswith("/*", at):
            end = text.find("*/", at + 2)
            at = len(text) if end < 0 else end + 2
        elif text[at] in "\"'":
            quote = text[at]
            end = at + 1
            while end < len(text) and text[end] != quote:
                end += 2 if text[end] == "\\" else 1
            out.append(text[at:end + 1])
            at = end + 1
        else:
            out.append(text[at])
            at += 1
    return "".join(out)


def job_keys(root):
    """({"job": {key: files}, "job fx_chain entry": {...}}, added {key: files}, problems)."""
    problems = []
    read = {"job": {}, "job fx_chain entry": {}}
    job_folder = root / "src" / "job"
    sources = sorted(p for p in job_folder.glob("*.cpp") if p.name not in JOB_READER_EXCLUDED)
    if not sources:
        return read, {}, ["no job reader sources in %s" % job_folder]
    if not (job_folder / JOB_ENTRY_READER).is_file():
        problems.append("no %s (the reader of fx_chain's entries) in %s" % (JOB_ENTRY_READER, job_folder))
    for source in sources:
        text = without_comments(source.read_text(encoding="utf-8"))
        level = "job fx_chain entry" if source.name == JOB_ENTRY_READER else "job"
        for pattern in KEY_READS:
            for key in pattern.findall(text):
                read[level].setdefault(key, set()).add(source.name)
    for level, keys in read.items():
        if not keys:
            problems.append("found no key the job reader reads at the level %r: has the way it reads keys changed?"
                            % level)
    added = {}
    for source in sorted((root / "src" / "client").glob("*.cpp")):
        for key in ADDED_MEMBER.findall(without_comments(source.read_text(encoding="utf-8"))):
            added.setdefault(key, set()).add(source.name)
    return read, added, problems


def check_job_table(name, rows, read, added):
    problems = []
    missing = sorted(set(read) - set(rows))
    extra = sorted(set(rows) - set(read))
    for key in missing:
        problems.append("`%s` is read by %s but has no row" % (key, ", ".join(sorted(read[key]))))
    for key in extra:
        problems.append("%s: `%s` is read by no job reader source" % (rows[key]["line"], key))
    if name == "job":
        for key in sorted(added):
            if key not in rows:
                problems.append("`%s` is added to the bridge's copy of a job by %s but has no row"
                                % (key, ", ".join(sorted(added[key]))))
            if key not in read:
                problems.append("`%s` is added to the bridge's copy of a job by %s but the job reader does not read it"
                                % (key, ", ".join(sorted(added[key]))))
    return problems


# --- the Python module's report ---------------------------------------------

PYTHON_REPORT = ("src", "python", "tarvo", "cluster.py")
PYTHON_OBJECTS = {"summary": "report", "entry": "report file"}  # variable: table


def python_report_keys(root):
    """({table name: keys the module writes}, {table name: problems})."""
    source = root.joinpath(*PYTHON_REPORT)
    try:
        tree = ast.parse(source.read_text(encoding="utf-8"), str(source))
    except (OSError, SyntaxError) as error:
        return {}, {table: ["cannot read %s: %s" % (source, error)] for table in PYTHON_OBJECTS.values()}
    keys = {table: set() for table in PYTHON_OBJECTS.values()}

    def text(node):
        return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None

    def loop_texts(node):
        """{loop variable: its texts} of every `for key in ("a", "b"): ...` in the module."""
        found = {}
        for loop in ast.walk(node):
            if (isinstance(loop, ast.For) and isinstance(loop.target, ast.Name)
                    and isinstance(loop.iter, (ast.Tuple, ast.List))):
                texts = [text(element) for element in loop.iter.elts]
                if texts and all(texts):
                    found.setdefault(loop.target.id, set()).update(texts)
        return found

    looped = loop_texts(tree)

    def subscript_key(target):
        """(table, keys) of `entry["KEY"]` / `entry[key]` as a target."""
        if not (isinstance(target, ast.Subscript) and isinstance(target.value, ast.Name)
                and target.value.id in PYTHON_OBJECTS):
            return None, set()
        key = text(target.slice)
        if key is not None:
            return PYTHON_OBJECTS[target.value.id], {key}
        if isinstance(target.slice, ast.Name):
            return PYTHON_OBJECTS[target.value.id], looped.get(target.slice.id, set())
        return None, set()

    for node in ast.walk(tree):
        targets = []
        if isinstance(node, ast.Assign):
            targets = node.targets
            for target in node.targets:
                if (isinstance(target, ast.Name) and target.id in PYTHON_OBJECTS
                        and isinstance(node.value, ast.Dict)):
                    keys[PYTHON_OBJECTS[target.id]].update(k for k in map(text, node.value.keys) if k)
        elif isinstance(node, ast.AugAssign):
            targets = [node.target]
        for target in targets:
            for element in (target.elts if isinstance(target, ast.Tuple) else [target]):
                table, found = subscript_key(element)
                if table:
                    keys[table].update(found)
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and isinstance(node.func.value, ast.Name) and node.func.value.id in PYTHON_OBJECTS):
            table = PYTHON_OBJECTS[node.func.value.id]
            if node.func.attr == "update":
                keys[table].update(keyword.arg for keyword in node.keywords if keyword.arg)
            elif node.func.attr == "setdefault" and node.args and text(node.args[0]):
                keys[table].add(text(node.args[0]))
    problems = {table: ["found no key %s writes into this object: has the module changed?" % source.name]
                for table, found in keys.items() if not found}
    return keys, problems


def check_python_keys(rows, written):
    return ["`%s` is written by %s (tarvo.render_files) but has no row" % (key, PYTHON_REPORT[-1])
            for key in sorted(written - set(rows))]


# --- the programs' output ---------------------------------------------------

def run(arguments, home, cwd):
    """(exit code, standard output, standard error); exit code None: it did not end or start."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["XDG_CACHE_HOME"] = str(home / ".cache")
    env["XDG_CONFIG_HOME"] = str(home / ".config")
    env["JACK_NO_START_SERVER"] = "1"
    try:
        # A session of its own, so that a program that does not end is
        # killed with every child it started (a scan's probes, a bridge).
        process = subprocess.Popen([str(a) for a in arguments], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env, cwd=str(cwd), start_new_session=True)
    except OSError as error:
        return None, "", "cannot run %s: %s" % (arguments[0], error)
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.communicate()
        return None, "", "%s did not end within %d s" % (Path(arguments[0]).name, TIMEOUT)
    return process.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def lv2_bundle():
    wanted = LV2_FOLDER / LV2_BUNDLE
    if wanted.is_dir():
        return wanted
    found = sorted(LV2_FOLDER.glob("Zam*.lv2"))
    return found[0] if found else None


def read_json(path, what):
    try:
        return json.loads(Path(path).read_text(encoding="utf-8")), None
    except (OSError, ValueError) as error:
        return None, "%s: cannot read %s: %s" % (what, path, error)


def scan_objects(build, work):
    """({table name: [objects]}, problems)."""
    lv2 = lv2_bundle()
    missing = [str(p) for p in (VST3_BUNDLE,) if not p.exists()]
    if lv2 is None:
        missing.append(str(LV2_FOLDER / "Zam*.lv2"))
    if missing:
        return None, ["not installed (zam-plugins): " + ", ".join(missing)]
    empty = work / "x.vst3"
    empty.mkdir()
    out = work / "scan.json"
    code, _, err = run([build / "tarvo_scan", VST3_BUNDLE, lv2, empty, "--json", out, "--cache", work / "scan-cache.json"],
                       work / "home", work)
    if code is None:
        return None, [err]
    if code not in (0, 2):
        return None, ["tarvo_scan exited with %s: %s" % (code, err.strip())]
    entries, problem = read_json(out, "tarvo_scan --json")
    if problem:
        return None, [problem]
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        return None, ["tarvo_scan --json wrote no array of objects"]
    objects = {"scan plugin": [], "scan parameter": [], "scan preset": [], "scan failed": []}
    for entry in entries:
        if entry.get("status") == "failed":
            objects["scan failed"].append(entry)
            continue
        objects["scan plugin"].append(entry)
        for level, key in (("scan parameter", "parameters"), ("scan preset", "presets")):
            if isinstance(entry.get(key), list):
                objects[level] += [item for item in entry[key] if isinstance(item, dict)]
    problems = []
    formats = {entry.get("format") for entry in objects["scan plugin"]}
    if not {"VST3", "LV2"} <= formats:
        problems.append("the scan of %s and %s listed plug-ins of the formats %s, not VST3 and LV2 (%s)"
                        % (VST3_BUNDLE, lv2, sorted(str(f) for f in formats), err.strip()))
    if not any(entry.get("path", "").endswith("x.vst3") for entry in objects["scan failed"]):
        problems.append("the scan did not list the empty x.vst3 as failed")
    return objects, problems


def write_wav(path, frames, frequency):
    """A short stereo 16-bit WAV: a square wave on the left, silence on the right."""
    period = max(2, 48000 // frequency)
    data = bytearray()
    for frame in range(frames):
        data += struct.pack("<hh", 4000 if frame % period < period // 2 else -4000, 0)
    with wave.open(str(path), "wb") as file:
        file.setnchannels(2)
        file.setsampwidth(2)
        file.setframerate(48000)
        file.writeframes(bytes(data))


def report_objects(build, work):
    """({table name: [objects]}, problems)."""
    inputs = work / "in"
    inputs.mkdir()
    write_wav(inputs / "a.wav", 2400, 440)
    write_wav(inputs / "b.wav", 2400, 880)
    (inputs / "c.wav").write_bytes(b"RIFF but no audio")
    job = work / "pass_through.json"
    job.write_text('{"sample_rate": 48000, "block_size": 256, "fx_chain": []}\n', encoding="utf-8")
    report = work / "report.json"
    code, _, err = run([build / "tarvo_render", job, inputs / "a.wav", inputs / "b.wav", inputs / "c.wav",
                        "--out-dir", work / "out", "--report", report, "--jobs", "1", "--quiet"], work / "home", work)
    if code is None:
        return None, [err]
    if code != 5:  # two files rendered, one failed
        return None, ["tarvo_render exited with %s, not 5 (two rendered, one failed): %s" % (code, err.strip())]
    summary, problem = read_json(report, "tarvo_render --report")
    if problem:
        return None, [problem]
    if not isinstance(summary, dict):
        return None, ["the report is no JSON object"]
    objects = {"report": [summary], "report settings": [], "report file": []}
    if isinstance(summary.get("settings"), dict):
        objects["report settings"].append(summary["settings"])
    if isinstance(summary.get("files"), list):
        objects["report file"] = [entry for entry in summary["files"] if isinstance(entry, dict)]
    statuses = sorted(entry.get("status", "") for entry in objects["report file"])
    problems = []
    if statuses != ["failed", "rendered", "rendered"]:
        problems.append("the report's files are %s, not two rendered and one failed" % statuses)
    return objects, problems


def check_output_table(rows, objects):
    """(problems, optional keys never seen)."""
    problems = []
    if not objects:
        return ["the run produced no object of this kind"], []
    seen = {}
    for obj in objects:
        for key, value in obj.items():
            seen.setdefault(key, []).append(value)
    for key, row in rows.items():
        lacking = sum(1 for obj in objects if key not in obj)
        if lacking and not row["optional"]:
            problems.append("%s: `%s` is not marked %s, but %d of the %d objects lack it"
                            % (row["line"], key, OPTIONAL, lacking, len(objects)))
    for key in sorted(set(seen) - set(rows)):
        problems.append("`%s` is in the output but has no row" % key)
    for key in sorted(set(seen) & set(rows)):
        wrong = [value for value in seen[key] if not rows[key]["test"](value)]
        if wrong:
            problems.append("%s: `%s` is %s, but the output holds %s" % (rows[key]["line"], key, rows[key]["Type"],
                                                                        json.dumps(wrong[0])[:80]))
    unseen = sorted(key for key, row in rows.items() if row["optional"] and key not in seen)
    return problems, unseen


# --- main -------------------------------------------------------------------

def main(argv):
    if len(argv) != 3:
        print("usage: check_json_tables.py DOCS_DIR BUILD_DIR", file=sys.stderr)
        return 2
    docs, build = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    if not docs.is_dir() or not build.is_dir():
        print("check_json_tables.py: %s or %s is no folder" % (docs, build), file=sys.stderr)
        return 2
    root = docs.parent

    failed = 0
    with tempfile.TemporaryDirectory(prefix="tarvo-json-tables-") as temporary:
        work = Path(temporary)
        (work / "home").mkdir()
        read, added, source_problems = job_keys(root)
        python_keys, python_problems = python_report_keys(root)
        runs = {}
        for tool, make in (("tarvo_scan", scan_objects), ("tarvo_render", report_objects)):
            if not (build / tool).is_file():
                runs[tool] = (None, ["no program %s" % (build / tool)])
            else:
                folder = work / tool
                folder.mkdir()
                runs[tool] = make(build, folder)

        for name, page_name, columns in TABLES:
            rows, where, problems = read_table(docs, name, page_name, columns)
            summary = ""
            if name.startswith("job"):
                problems = problems + source_problems
                if rows is not None:
                    problems += check_job_table(name, rows, read[name], added)
                    summary = "%d keys, table at %s matches the job reader's source" % (len(rows), where)
            else:
                tool = "tarvo_scan" if name.startswith("scan") else "tarvo_render"
                objects, run_problems = runs[tool]
                problems = problems + run_problems
                problems += python_problems.get(name, [])
                if name in python_keys and rows is not None:
                    problems += check_python_keys(rows, python_keys[name])
                if rows is not None and objects is not None:
                    table_problems, unseen = check_output_table(rows, objects[name])
                    problems += table_problems
                    count = len(objects[name])
                    summary = "%d keys, table at %s matches %d object%s of %s's output" % (
                        len(rows), where, count, "" if count == 1 else "s", tool)
                    if name in python_keys:
                        summary += " and the keys %s writes" % PYTHON_REPORT[-1]
                    if unseen:
                        summary += " (optional, not in this output: %s)" % ", ".join(unseen)
            if problems:
                failed += 1
                print("%s: FAILED (%s)" % (name, page_name))
                for problem in problems:
                    print("  " + problem)
            else:
                print("%s: ok, %s" % (name, summary))
    if failed:
        print("%d of %d JSON tables do not match" % (failed, len(TABLES)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
