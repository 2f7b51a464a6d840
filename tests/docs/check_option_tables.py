#!/usr/bin/python3
"""Every tool's option table in the docs against what the tool itself says.

    check_option_tables.py DOCS_DIR BUILD_DIR

For each tool this runs BUILD_DIR/<tool> --help (and -h), collects every
option its usage text names, and reads the table that follows the line
`<!-- options: <tool> -->` on the tool's page under DOCS_DIR. It fails when
an option is in the help but not in the table or in the table but not in the
help, when a row leaves its Value, Range or Default cell empty ("—" stands
for none), when a row says "—" for the value of an option the help gives a
value (or names a value for a flag), when the Value cell does not name the
help's placeholder (`HZ`, `PATH`, ...), or when the Range cell does not name
every choice of a value list the help shows (`sync|pipelined`).

--help and -h must print the usage on standard output and exit with 0, the
same text for both; they count as options of the tool even where the usage
line does not name them. tarvo_bridge is the exception, fixed by its contract
with engines: any command line that is not a serving one, --help and -h
included, prints exactly its usage line on standard error and exits with 1.
Its table is checked against that line, and its page must quote it.

Python 3 standard library only; one line per tool, exit code 1 on any
mismatch.
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

from marked_tables import marked_table

# Each tool and the page its table lives on.
TOOLS = [
    ("tarvo_render", "rendering.md"),
    ("tarvo_scan", "scanning.md"),
    ("tarvo_preset", "python.md"),
    ("tarvo_live", "live.md"),
    ("tarvo_edit", "editing.md"),
    ("tarvo_bridge", "bridge.md"),
    ("tarvo_wrap", "wrap.md"),
]

# The one tool whose --help is a usage error (exit 1, standard error).
USAGE_ERROR_TOOL = "tarvo_bridge"
BRIDGE_USAGE = "usage: tarvo_bridge --tarvo <job.json> --shm <name> [--parent <pid>]"

HELP_OPTIONS = ("--help", "-h")
COLUMNS = ["Option", "Value", "Range", "Default", "What it does"]
NONE = "—"

# An option where it stands alone: not inside a word such as "by-plugin" or
# "LV2-URI".
OPTION = re.compile(r"(?<![\w-])(--[A-Za-z0-9][A-Za-z0-9-]*|-[A-Za-z])(?![\w-])")


def marker(tool):
    return "<!-- options: %s -->" % tool


def run(program, argument, home):
    env = dict(os.environ)
    env["HOME"] = home
    env["XDG_CACHE_HOME"] = os.path.join(home, ".cache")
    env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
    env["JACK_NO_START_SERVER"] = "1"
    try:
        done = subprocess.run([str(program), argument], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                              cwd=home, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "", "%s %s did not end within 60 s" % (program.name, argument)
    except OSError as error:
        return None, "", "cannot run %s: %s" % (program, error)
    return (done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace"))


def value_after(text, end):
    """The value an option at text[..end] is shown with, or None for a flag."""
    rest = text[end:]
    stripped = rest.lstrip(" \t")
    if len(stripped) == len(rest) or not stripped or stripped[0] in "\n[]|-.":
        return None
    if stripped[0] == '"':
        close = stripped.find('"', 1)
        return stripped[: close + 1] if close > 0 else stripped.split()[0]
    return re.match(r"[^\s\]]+", stripped).group(0)


def options_in_help(text):
    """{option: set of values it is shown with} (an empty set: a flag)."""
    found = {}
    for match in OPTION.finditer(text):
        values = found.setdefault(match.group(1), set())
        value = value_after(text, match.end())
        if value is not None:
            values.add(value)
    return found


def find_table(docs, tool, page_name):
    """(rows as {column: cell}, where, problems)."""
    rows, where, problems = marked_table(docs, marker(tool), page_name, COLUMNS)
    if rows is not None and not rows:
        problems.append("%s: the table has no rows" % where)
    return rows, where, problems


def named_in(cell, word):
    return re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(word), cell) is not None


def check_rows(rows, help_options):
    """Problems of the table against {option: values} from the help."""
    problems = []
    in_table = {}
    for row in rows:
        options = OPTION.findall(row["Option"])
        if not options:
            problems.append("%s: the Option cell names no option: %r" % (row["line"], row["Option"]))
            continue
        for column in COLUMNS[1:]:
            if not row[column]:
                problems.append("%s: %s has an empty %s cell (write %s for none)"
                                % (row["line"], ", ".join(options), column, NONE))
        for option in options:
            if option in in_table:
                problems.append("%s: %s has a row already (%s)" % (row["line"], option, in_table[option]["line"]))
            in_table[option] = row

    missing = sorted(set(help_options) - set(in_table))
    extra = sorted(set(in_table) - set(help_options))
    if missing:
        problems.append("in the help but not in the table: " + ", ".join(missing))
    if extra:
        problems.append("in the table but not in the help: " + ", ".join(extra))

    for option in sorted(set(help_options) & set(in_table)):
        row = in_table[option]
        values = help_options[option]
        value_cell = row["Value"]
        if not values:
            if value_cell != NONE:
                problems.append("%s: %s is a flag in the help, but its Value cell says %r (write %s)"
                                % (row["line"], option, value_cell, NONE))
            continue
        if value_cell == NONE:
            problems.append("%s: %s takes %s in the help, but its Value cell says %s"
                            % (row["line"], option, " / ".join(sorted(values)), NONE))
            continue
        for value in sorted(values):
            if "|" in value:
                choices = value.split("|")
                absent = [choice for choice in choices if not named_in(row["Range"], choice)]
                if absent:
                    problems.append("%s: the help gives %s %s, but its Range cell does not name %s"
                                    % (row["line"], option, value, ", ".join(absent)))
            elif value not in value_cell:
                problems.append("%s: the help gives %s %s, but its Value cell (%r) does not name %s"
                                % (row["line"], option, value, value_cell, value))
    return problems, len(in_table)


def check_tool(docs, build, tool, page_name, home):
    """(problems, summary)."""
    program = build / tool
    if not program.is_file():
        return ["no program %s" % program], ""
    problems = []
    outputs = []
    for argument in HELP_OPTIONS:
        code, out, err = run(program, argument, home)
        if code is None:
            return [err], ""
        outputs.append((argument, code, out, err))

    if tool == USAGE_ERROR_TOOL:
        # Any command line that is not a serving one: the usage line on
        # standard error, exit code 1.
        for argument, code, out, err in outputs:
            if code != 1 or out or err.strip() != BRIDGE_USAGE:
                problems.append("%s %s: expected exit code 1, nothing on standard output and exactly %r on standard "
                                "error; got exit code %s, standard output %r, standard error %r"
                                % (tool, argument, BRIDGE_USAGE, code, out, err))
        help_text = BRIDGE_USAGE
        page = docs / page_name
        if page.is_file() and BRIDGE_USAGE not in page.read_text(encoding="utf-8"):
            problems.append("%s does not quote the usage line %r" % (page_name, BRIDGE_USAGE))
    else:
        for argument, code, out, err in outputs:
            if code != 0:
                problems.append("%s %s exits with %s, not 0 (standard error: %r)" % (tool, argument, code, err.strip()))
            if not out.startswith("usage: " + tool):
                problems.append("%s %s does not print its usage on standard output (got %r)" % (tool, argument, out))
        if outputs[0][2] != outputs[1][2]:
            problems.append("%s --help and %s -h print different texts" % (tool, tool))
        help_text = outputs[0][2]
        if problems:
            return problems, ""

    help_options = options_in_help(help_text)
    if tool != USAGE_ERROR_TOOL:
        # Shown to work just above, named in the usage line or not.
        for option in HELP_OPTIONS:
            help_options.setdefault(option, set())
    elif any(option in help_options for option in HELP_OPTIONS):
        problems.append("%s's usage line names --help or -h, which its contract makes a usage error" % tool)

    rows, where, table_problems = find_table(docs, tool, page_name)
    problems += table_problems
    if rows is None:
        return problems, ""
    row_problems, count = check_rows(rows, help_options)
    problems += row_problems
    return problems, "%d options, table at %s" % (count, where)


def main(argv):
    if len(argv) != 3:
        print("usage: check_option_tables.py DOCS_DIR BUILD_DIR", file=sys.stderr)
        return 2
    docs, build = Path(argv[1]).resolve(), Path(argv[2]).resolve()
    if not docs.is_dir() or not build.is_dir():
        print("check_option_tables.py: %s or %s is no folder" % (docs, build), file=sys.stderr)
        return 2
    failed = 0
    with tempfile.TemporaryDirectory(prefix="tarvo-option-tables-") as home:
        for tool, page_name in TOOLS:
            problems, summary = check_tool(docs, build, tool, page_name, home)
            if problems:
                failed += 1
                print("%s: FAILED (%s)" % (tool, page_name))
                for problem in problems:
                    print("  " + problem)
            else:
                print("%s: ok, %s matches %s --help" % (tool, summary, tool))
    if failed:
        print("%d of %d option tables do not match their tool's --help" % (failed, len(TOOLS)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
