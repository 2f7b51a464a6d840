"""Reference tables in the docs, each found by a marker line right above it
(an HTML comment such as <!-- options: tarvo_render -->): what the option
and JSON table checkers share."""
import re


def split_row(line):
    """A Markdown table row's cells (an escaped "\\|" stays in its cell)."""
    line = line.strip()
    if line.startswith("|"):
        line = line[1:]
    if line.endswith("|") and not line.endswith("\\|"):
        line = line[:-1]
    return [cell.strip().replace("\\|", "|") for cell in re.split(r"(?<!\\)\|", line)]


def marked_table(docs, wanted, page_name, columns):
    """The table after the one line `wanted` of `page_name`, with exactly
    `columns`: (rows, where, problems), each row a {column: cell} with its
    "line" ("page.md:N"); rows None when there is no such table. A row of
    another cell count is a problem and left out. The marker must stand on
    that page only, and once."""
    problems = []
    places = []
    for page in sorted(docs.rglob("*.md")):
        for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if line.strip() == wanted:
                places.append((page, number))
    page = docs / page_name
    elsewhere = ["%s:%d" % (p.relative_to(docs), n) for p, n in places if p != page]
    if elsewhere:
        problems.append("%s stands outside %s: %s" % (wanted, page_name, ", ".join(elsewhere)))
    here = [n for p, n in places if p == page]
    if not here:
        problems.append("no line %s in %s" % (wanted, page_name))
        return None, page_name, problems
    if len(here) > 1:
        problems.append("%s stands %d times in %s; one table each" % (wanted, len(here), page_name))
    lines = page.read_text(encoding="utf-8").splitlines()
    at = here[0]  # the line after the marker, 0-based
    while at < len(lines) and not lines[at].strip():
        at += 1
    where = "%s:%d" % (page_name, at + 1)
    if at + 1 >= len(lines) or not lines[at].lstrip().startswith("|"):
        problems.append("no table right after %s in %s" % (wanted, page_name))
        return None, where, problems
    header = split_row(lines[at])
    if header != columns:
        problems.append("%s: the table's columns are %s, not %s" % (where, " | ".join(header), " | ".join(columns)))
        return None, where, problems
    if not re.fullmatch(r"\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?", lines[at + 1].strip()):
        problems.append("%s: the header is not followed by a |---| line" % where)
        return None, where, problems
    rows = []
    at += 2
    while at < len(lines) and lines[at].lstrip().startswith("|"):
        line_name = "%s:%d" % (page_name, at + 1)
        cells = split_row(lines[at])
        at += 1
        if len(cells) != len(columns):
            problems.append("%s: %d cells, not %d" % (line_name, len(cells), len(columns)))
            continue
        row = dict(zip(columns, cells))
        row["line"] = line_name
        rows.append(row)
    return rows, where, problems
