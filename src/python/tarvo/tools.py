"""Console scripts of the installed package (tarvo-render, tarvo-scan, ...): each runs the program of that name
that came with the package, with the same arguments, and ends with its exit code."""

import os
import sys

_PROGRAMS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin")


def _run(name):
    program = os.path.join(_PROGRAMS, name)
    if not os.path.isfile(program):
        sys.stderr.write(f"{name} is not among this package's programs ({_PROGRAMS})\n")
        return 127
    # tarvo_render --scheduler hands a batch to this very Python (a venv's included).
    os.environ.setdefault("TARVO_PYTHON", sys.executable)
    os.execv(program, [program] + sys.argv[1:])


def render():
    return _run("tarvo_render")


def scan():
    return _run("tarvo_scan")


def preset():
    return _run("tarvo_preset")


def edit():
    return _run("tarvo_edit")


def live():
    return _run("tarvo_live")


def bridge():
    return _run("tarvo_bridge")
