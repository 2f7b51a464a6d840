"""tarvo.edit: a job's chain set in the plug-ins' own windows (tarvo_edit)."""

import json
import os
import tempfile

from . import _native


class EditorError(RuntimeError):
    """tarvo_edit did not finish: no display, a plug-in whose editor crashed or hung, or a job it could not read.
    The message is tarvo_edit's own line; the job is unchanged."""


def edit(job, slot=None, listen=None, timeout=None):
    """Opens the editor of each slot of ``job`` (a dict, as a job file holds it), or of slot ``slot`` only, with
    the plug-ins loaded as the job sets them. Returns the job as the windows left it: a slot whose window was
    closed to save holds the plug-in's state in ``preset_b64`` and no ``parameters`` (the state holds them); a
    cancelled window changes nothing, and the job comes back unchanged when every window is cancelled.
    ``listen`` (an audio file, or ``"jack"``) plays the job's input through the chain while the windows are open
    (JACK; without a JACK server the editors open silent). ``timeout`` is how long, in seconds, an editor may stop
    answering before it counts as hung (30 by default). Raises EditorError when tarvo_edit does not finish."""
    arguments = []
    if slot is not None:
        arguments += ["--slot", str(int(slot))]
    if listen is not None:
        arguments += ["--listen", os.fspath(listen)]
    if timeout is not None:
        arguments += ["--timeout", str(int(timeout))]
    with tempfile.TemporaryDirectory(prefix="tarvo_edit_") as folder:
        path = os.path.join(folder, "job.json")
        with open(path, "w", encoding="utf-8") as file:
            json.dump(job, file, indent=2)
        ran = _native.run_program(_native.edit_program(), [path] + arguments)
        if ran["exit_code"] != 0:
            said = [line for line in ran["lines"] if line.startswith("tarvo_edit:")]
            raise EditorError(said[-1] if said else ran["how"])
        with open(path, encoding="utf-8") as file:
            return json.load(file)
