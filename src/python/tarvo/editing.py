"""tarvo.edit: a job's chain set in the plug-ins' own windows (tarvo_edit)."""

import copy
import json
import math
import os
import re
import tempfile

from . import _native


class EditorError(RuntimeError):
    """tarvo_edit did not finish: no display, a plug-in whose editor crashed or hung, or a job it could not read.
    The message is tarvo_edit's own line; the job is unchanged. What was saved in a window before that is not
    lost: ``states`` maps each such slot to the plug-in's state (its ``preset_b64``), and ``job`` is the job
    with those states in it (None when no window was saved)."""

    def __init__(self, message, states=None, job=None):
        super().__init__(message)
        self.states = states or {}
        self.job = job


def _printed_states(output):
    """The states tarvo_edit prints when it does not write them into the job: "slot N preset_b64: TEXT"."""
    states = {}
    for line in output.splitlines():
        found = re.fullmatch(r"slot (\d+) preset_b64: (\S+)", line.strip())
        if found:
            states[int(found.group(1))] = found.group(2)
    return states


def _with_states(job, states):
    """The job with each state in its slot's entry (entries that are objects, counted from 0), as tarvo_edit
    writes them: preset_b64 set, parameters gone (the state holds them)."""
    edited = copy.deepcopy(job)
    entries = [entry for entry in edited.get("fx_chain", []) if isinstance(entry, dict)]
    for slot, state in states.items():
        if slot < len(entries):
            entries[slot]["preset_b64"] = state
            entries[slot].pop("parameters", None)
    return edited


def edit(job, slot=None, listen=None, timeout=None):
    """Opens the editor of each slot of ``job`` (a dict, as a job file holds it), or of slot ``slot`` only, with
    the plug-ins loaded as the job sets them. Returns the job as the windows left it: a slot whose window was
    closed to save holds the plug-in's state in ``preset_b64`` and no ``parameters`` (the state holds them); a
    cancelled window changes nothing, and the job comes back unchanged when every window is cancelled.
    ``listen`` (an audio file, or ``"jack"``) plays the job's input through the chain while the windows are open
    (JACK; without a JACK server the editors open silent). ``timeout`` is how long, in seconds, an editor may stop
    answering before it counts as hung (30 by default; tarvo_edit counts whole seconds, so a part of a second is
    rounded up; at most 3600, else ValueError). Raises EditorError when tarvo_edit does not finish; the states of
    windows saved before that are on the error (``states``, ``job``)."""
    arguments = []
    if slot is not None:
        arguments += ["--slot", str(int(slot))]
    if listen is not None:
        arguments += ["--listen", os.fspath(listen)]
    if timeout is not None:
        # (int() would make 0.5 the 0 that tarvo_edit refuses.)
        seconds = math.ceil(timeout)
        if not 1 <= seconds <= 3600:
            raise ValueError(f"timeout takes seconds, more than 0 and at most 3600, not {timeout!r}")
        arguments += ["--timeout", str(seconds)]
    with tempfile.TemporaryDirectory(prefix="tarvo_edit_") as folder:
        path = os.path.join(folder, "job.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(job, file, indent=2)
        ran = _native.run_program(_native.edit_program(), [path] + arguments)
        if ran["exit_code"] != 0:
            said = [line for line in ran["lines"] if line.startswith("tarvo_edit:")]
            states = _printed_states(ran["output"])
            raise EditorError(said[-1] if said else ran["how"], states, _with_states(job, states) if states else None)
        with open(path, encoding="utf-8") as file:
            return json.load(file)
