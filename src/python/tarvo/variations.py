"""render_files' variations: outputs rendered through the job with some of
its parameters set otherwise, one set per output, as a data set of many
variations needs. Each variation is a job file of its own, named by its
content and kept in the output folder, so that a later run finds the same
file for the same variation and resumes, and renders again the outputs whose
variation changed."""

import hashlib
import json
import os

from .cluster_runners import _write_once

_JOBS_FOLDER = ".tarvo-jobs"


def variation_files(variations, plan, job, job_path, out_dir, earlier, report=None):
    """The batch's entries: one per output that ``variations`` names (a dict
    {output name: {"parameters": {slot: {name: value}}, "input": path}}, or a
    callable given each planned input's path that returns such a dict for it,
    or None to render it as planned). Each entry holds the job file of its
    variation; those that ``earlier`` (the report of an earlier run, or None)
    shows rendered from the same input with the same variation, unchanged
    since, are skipped."""
    base = _job_dict(job, job_path)
    planned = plan["files"]
    keep = [entry["input"] for entry in planned] + ([report] if report else [])
    asked = _asked_outputs(variations, planned, out_dir, keep)
    before = _earlier_entries(earlier, plan)
    files = []
    for output, input_path, settings, problem in asked:
        entry = {"input": input_path, "output": output, "status": "not rendered", "attempts": 0,
                 "audioSeconds": 0.0, "seconds": 0.0}
        if problem:
            entry.update(status="failed", reason="cannot read %s: %s" % (input_path, problem))
            files.append(entry)
            continue
        if settings is None:
            entry["job"] = job_path
        else:
            entry["job"] = _variation_job(base, settings, out_dir)
            entry["parameters"] = settings["parameters"]
        _skip_if_unchanged(entry, before.get(output))
        files.append(entry)
    return files


def _job_dict(job, job_path):
    if isinstance(job, dict):
        return job
    with open(job_path, "rb") as file:
        return json.loads(file.read().decode("utf-8"))


def _asked_outputs(variations, planned, out_dir, keep):
    """(output, input, settings or None, problem) for every output asked;
    `keep`: the files no output may be (the inputs, the report)."""
    if callable(variations):
        asked = []
        for entry in planned:
            if entry.get("problem"):
                asked.append((entry["output"], entry["input"], None, entry["problem"]))
                continue
            returned = variations(entry["input"])
            if returned is None:
                asked.append((entry["output"], entry["input"], None, None))
                continue
            for name, settings in _checked_dict(returned).items():
                asked.append((_output_path(name, out_dir), entry["input"], _settings(name, settings, False), None))
        return _unique(asked, keep)
    by_output = {os.path.normcase(entry["output"]): entry for entry in planned}
    asked = []
    for name, settings in _checked_dict(variations).items():
        output = _output_path(name, out_dir)
        checked = _settings(name, settings, True)
        if "input" in checked:
            input_path = os.path.abspath(os.fspath(checked.pop("input")))
            problem = None if os.path.isfile(input_path) else "no such file"
        elif os.path.normcase(output) in by_output:
            input_path = by_output[os.path.normcase(output)]["input"]
            problem = by_output[os.path.normcase(output)].get("problem")
        elif len(planned) == 1:
            input_path, problem = planned[0]["input"], planned[0].get("problem")
        else:
            raise ValueError("variation %r: say its \"input\": it is no input's output and there are %d inputs"
                             % (name, len(planned)))
        asked.append((output, input_path, checked, problem))
    return _unique(asked, keep + [path for _, path, _, _ in asked])


def _checked_dict(variations):
    if not isinstance(variations, dict):
        raise TypeError("variations is a dict {output name: {\"parameters\": {slot: {name: value}}}} or a callable")
    return variations


def _output_path(name, out_dir):
    """An output's path inside out_dir: a relative name that stays there,
    through whatever links its folders are."""
    if not isinstance(name, str) or not name:
        raise ValueError("a variation's output is a file name in out_dir, not %r" % (name,))
    parts = name.replace("\\", "/").split("/")
    if (os.path.isabs(name) or any(part in ("", ".", "..") or ":" in part for part in parts)
            or parts[-1].startswith(".")):
        raise ValueError("a variation's output is a relative name inside out_dir, not %r" % name)
    path = os.path.join(out_dir, *parts)
    root = os.path.realpath(out_dir)
    if os.path.commonpath([root, os.path.realpath(path)]) != root:
        raise ValueError("a variation's output %r leads outside out_dir" % name)
    return path


def _settings(name, settings, input_allowed):
    if not isinstance(settings, dict):
        raise ValueError("variation %r: {\"parameters\": {slot: {name: value}}}" % name)
    known = {"parameters", "input"} if input_allowed else {"parameters"}
    unknown = set(settings) - known
    if unknown or "parameters" not in settings:
        raise ValueError("variation %r: {\"parameters\": {slot: {name: value}}}%s, not %s"
                         % (name, " and an optional \"input\"" if input_allowed else "", sorted(settings)))
    parameters = {}
    for slot, values in settings["parameters"].items():
        if isinstance(slot, bool) or not str(slot).isdigit() or not isinstance(values, dict):
            raise ValueError("variation %r: parameters are {slot number: {name: value}}" % name)
        parameters[str(int(slot))] = dict(values)
    checked = dict(settings)
    checked["parameters"] = parameters
    return checked


def _unique(asked, keep):
    """No two outputs alike, and none over an input or the report (`keep`)."""
    seen = set()
    kept = {os.path.normcase(os.path.realpath(path)) for path in keep}
    for output, _, _, _ in asked:
        if os.path.normcase(output) in seen:
            raise ValueError("two variations write %s" % output)
        seen.add(os.path.normcase(output))
        if os.path.normcase(os.path.realpath(output)) in kept:
            raise ValueError("a variation would write over %s, which the batch reads" % output)
    return asked


def _variation_job(base, settings, out_dir):
    """The job with the variation's parameters over the job's own, written
    once under a name of its content."""
    job = json.loads(json.dumps(base))
    chain = job.get("fx_chain")
    for slot, values in settings["parameters"].items():
        index = int(slot)
        if not isinstance(chain, list) or index >= len(chain) or not isinstance(chain[index], dict):
            raise ValueError("a variation sets parameters of slot %d, which the job's chain does not have" % index)
        entry = chain[index]
        entry["parameters"] = dict(entry.get("parameters") or {}, **values)
    text = json.dumps(job, indent=1, sort_keys=True).encode("utf-8")
    folder = os.path.join(out_dir, _JOBS_FOLDER)
    os.makedirs(folder, exist_ok=True)
    return _write_once(os.path.join(folder, "%s.json" % hashlib.sha256(text).hexdigest()[:24]), text)


def _earlier_entries(earlier, plan):
    """The earlier run's entries by output, when it rendered the same job with
    the same settings, unchanged since."""
    if not earlier or any(earlier.get(key) != plan.get(key) for key in ("job", "jobBytes", "jobModified", "settings")):
        return {}
    return {entry.get("output"): entry for entry in earlier.get("files", []) if isinstance(entry, dict)}


def _skip_if_unchanged(entry, before):
    # Rendered whole (every plug-in loaded), from this input, with this
    # variation: else it is rendered again.
    if (not before or before.get("status") not in ("rendered", "skipped") or before.get("job") != entry["job"]
            or before.get("input") != entry["input"] or before.get("complete") is not True):
        return
    try:
        input_stat, output_stat = os.stat(entry["input"]), os.stat(entry["output"])
    except OSError:
        return
    if ([before.get("inputBytes"), before.get("inputModified")] != [input_stat.st_size, input_stat.st_mtime_ns]
            or [before.get("outputBytes"), before.get("outputModified")] != [output_stat.st_size, output_stat.st_mtime_ns]):
        return
    entry.update(status="skipped", audioSeconds=before.get("audioSeconds", 0.0), complete=before.get("complete", True))
    for key in ("inputBytes", "inputModified", "outputBytes", "outputModified"):
        entry[key] = before[key]
