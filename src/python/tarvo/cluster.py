"""Many files through one chain: on this machine, or on a Dask cluster with
one task per file.

Each file is rendered by the tarvo_render of the machine that takes it, in a
bridge of its own, exactly as tarvo_render's batch renders it: the same
files (tarvo_render --plan walks the inputs and resumes from an earlier
report), the same outputs, written to a temporary file and renamed, and the
same report. A file whose bridge crashed or hung is tried again, on another
worker where there is one; a worker that dies takes its renders with it (they
die with their process) and Dask runs its tasks again, and no partial output
is left behind.

Where the files are rendered: cluster_runners; the command line behind
``tarvo_render ... --scheduler ADDRESS``: cluster_command.
"""

import hashlib
import json
import os
import sys
import time

from . import _native
from .cluster_runners import (BRIDGE_PROBLEM, RENDER_OK, _Here, _OnCluster, _remove_partials,
                              _write_atomically, _write_once)
from .variations import variation_files


def render_files(job, inputs, out_dir, *, client=None, format=None, retries=1, report=None, progress=None,
                 hang_timeout=10.0, allow_missing=False, realtime=False, load_timeout=120.0, variations=None):
    """Renders the audio files in ``inputs`` (files and folders, walked as
    tarvo_render's batch walks them) through the chain of ``job`` (a job dict
    or the path of a job file) into ``out_dir``, and returns the report that
    ``tarvo_render --report`` writes (a dict). With a
    ``dask.distributed.Client`` each file is one task on its workers, which
    need the project installed and must see the files at the same paths;
    without one the files are rendered on this machine, one per core.

    ``format``: "wav", "flac", "aiff" or "ogg" (default: the input's own where
    it can be written, else WAV). ``retries``: how many more times a file
    whose bridge crashed or hung is tried, on another worker where there is
    one. ``report``: a file the report is also written to; a run with the
    report of an earlier run skips the files that run rendered, when the job,
    the input and the output still have the same size and modification time
    (status "skipped"). ``progress``: called as ``progress(entry, done, total)``
    after each file, with its report entry. The plug-ins are told the work
    is offline (they may take more time for more quality), unless
    ``realtime`` is true. ``hang_timeout`` and ``load_timeout`` are
    tarvo_render's --hang-timeout and --load-timeout.

    ``variations`` renders outputs with some parameters set otherwise (a
    data set of variations): a dict ``{"name.wav": {"parameters": {slot:
    {"Name": value}}, "input": path}}`` whose keys are the only outputs
    rendered (names inside ``out_dir``; ``input`` defaults to the input whose
    output has that name, else to the only input), or a callable given each
    input's path that returns such a dict (without ``input``) for it, or None
    to render it as planned. The values are in the parameters' own units,
    over the job's. Each entry of the report then says its ``job`` (the
    variation's job file, kept in ``out_dir/.tarvo-jobs``) and its
    ``parameters``; a run with the report of an earlier one skips the
    outputs rendered with the same variation, unchanged since.
    """
    if not 0 <= retries <= 10:
        raise ValueError("retries must be 0 to 10")
    if not 0.1 <= hang_timeout <= 3600:
        raise ValueError("hang_timeout must be 0.1 to 3600 seconds")
    if not 0.1 <= load_timeout <= 3600:
        raise ValueError("load_timeout must be 0.1 to 3600 seconds")
    if format not in (None, "wav", "flac", "aiff", "ogg"):
        raise ValueError("format must be None, 'wav', 'flac', 'aiff' or 'ogg'")
    options = (["--hang-timeout", repr(float(hang_timeout)), "--load-timeout", repr(float(load_timeout))]
               + (["--allow-missing"] if allow_missing else []) + (["--realtime"] if realtime else []))
    return _run_batch(client, job, inputs, out_dir, format, retries, report, options, progress, variations)


def _run_batch(client, job, inputs, out_dir, format, retries, report, options, progress, variations=None):
    # Absolute, as every worker must see them whatever its working folder.
    inputs = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    inputs = [os.path.abspath(os.fspath(path)) for path in inputs]
    out_dir = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    job_path = _job_file(job, out_dir)
    runner = _OnCluster(client) if client is not None else _Here()
    try:
        report = os.path.abspath(os.fspath(report)) if report is not None else None
        files = None
        if variations is not None:
            def files(plan):
                return variation_files(variations, plan, job, job_path, out_dir, _read_report(report), report)
        return _render(runner, job_path, inputs, out_dir, format, retries, report, options, progress, files)
    finally:
        runner.close()


# ---- the work ---------------------------------------------------------------------


def _job_file(job, out_dir):
    """The job's path as every worker sees it. A dict is written into out_dir
    (which every worker sees) under a name of its content, and kept, so that
    a later run with the same job finds it unchanged and can resume."""
    if not isinstance(job, dict):
        return os.path.abspath(os.fspath(job))
    text = json.dumps(job, indent=1).encode("utf-8")
    return _write_once(os.path.join(out_dir, ".tarvo-job-%s.json" % hashlib.sha256(text).hexdigest()[:16]), text)


def _plan(job_path, inputs, out_dir, format, report, options):
    """tarvo_render --plan: the batch's files, and which an earlier report
    shows rendered with the same job and settings and unchanged since."""
    arguments = [job_path] + inputs + ["--out-dir", out_dir, "--plan"] + list(options)
    if format:
        arguments += ["--format", format]
    if report:
        arguments += ["--report", report]
    run = _native.run_program(_native.render_program(), arguments)
    said = [line[len("tarvo_render: "):] for line in run["lines"] if line.startswith("tarvo_render: ")]
    if run["exit_code"] != RENDER_OK:
        raise ValueError("; ".join(said) or run["how"])
    for line in said:  # folders it cannot read, an earlier report it cannot read
        print("tarvo_render: " + line, file=sys.stderr)
    return json.loads(run["output"])


def _planned_files(plan):
    """An entry for each file of the plan, skipped as it says."""
    files = []
    for planned in plan["files"]:
        entry = {"input": planned["input"], "output": planned["output"], "status": "not rendered", "attempts": 0,
                 "audioSeconds": 0.0, "seconds": 0.0}
        if planned.get("problem"):
            entry.update(status="failed", reason="cannot read %s: %s" % (planned["input"], planned["problem"]))
        elif planned.get("skipped"):
            entry.update(status="skipped", audioSeconds=planned.get("audioSeconds", 0.0), complete=True)
            for key in ("inputBytes", "inputModified", "outputBytes", "outputModified"):
                entry[key] = planned[key]
        files.append(entry)
    return files


def _read_report(report):
    """An earlier run's report, or None."""
    try:
        with open(report, "rb") as file:
            return json.loads(file.read().decode("utf-8"))
    except (TypeError, OSError, ValueError):
        return None


def _render(runner, job_path, inputs, out_dir, format, retries, report, options, progress, files_of=None):
    started = time.monotonic()
    plan = _plan(job_path, inputs, out_dir, format, report, options)
    files = files_of(plan) if files_of is not None else _planned_files(plan)
    total = len(files)
    done = 0
    for entry in files:
        if entry["status"] != "not rendered":
            done += 1
            if progress is not None:
                progress(entry, done, total)
    pending = {}
    interrupted = False
    try:
        done = _render_pending(runner, files, job_path, options, retries, pending, progress, done, total)
    except KeyboardInterrupt:
        # Ctrl-C: the running renders are killed, nothing more starts, and
        # the report keeps what is done so that the next run skips it.
        interrupted = True
        for future in runner.stop(pending):
            result = _outcome(future)
            entry = pending[future]
            if result["exitCode"] == RENDER_OK:
                entry["attempts"] += 1
                _finish(entry, result)
    except BaseException:
        runner.stop(pending)  # a fault of the driver: nothing more runs
        raise

    summary = {"job": plan["job"], "jobBytes": plan["jobBytes"], "jobModified": plan["jobModified"],
               "settings": plan["settings"], "outDir": out_dir,
               "total": total,
               "rendered": sum(1 for entry in files if entry["status"] == "rendered"),
               "failed": sum(1 for entry in files if entry["status"] == "failed"),
               "skipped": sum(1 for entry in files if entry["status"] == "skipped"),
               "interrupted": interrupted,
               "audioSeconds": sum(entry["audioSeconds"] for entry in files if entry["status"] == "rendered"),
               "wallSeconds": time.monotonic() - started,
               "files": files}
    if report:
        _write_atomically(report, (json.dumps(summary, indent=2) + "\n").encode("utf-8"))
    if interrupted:
        raise KeyboardInterrupt
    return summary


def _render_pending(runner, files, job_path, options, retries, pending, progress, done, total):
    """Sends every file not yet rendered, and again each one whose bridge
    crashed or hung while it has retries left; fills in the entries."""
    for entry in files:
        if entry["status"] == "not rendered":
            pending[runner.submit(entry, entry.get("job", job_path), options, None)] = entry
    while pending:
        for future in runner.wait_some(pending):
            # The outcome first (fetching it may take a while): a Ctrl-C
            # meanwhile finds the file still pending, and stop() records it.
            result = _outcome(future)
            entry = pending.pop(future)
            entry["attempts"] += 1
            if result.get("interrupted"):
                raise KeyboardInterrupt  # the batch was stopped elsewhere
            if runner.on_cluster:
                entry.setdefault("workers", []).append(result.get("worker"))
            entry["seconds"] += result.get("seconds", 0.0)
            if result["exitCode"] == BRIDGE_PROBLEM and entry["attempts"] <= retries:
                pending[runner.submit(entry, entry.get("job", job_path), options, result.get("worker"))] = entry
                continue
            _finish(entry, result)
            done += 1
            if progress is not None:
                progress(entry, done, total)
    return done


def _outcome(future):
    """The task's result; a task that could not end (its workers kept dying,
    or it raised) is a failed file with the reason."""
    try:
        return future.result()
    except Exception as error:  # KilledWorker and the like: the file is lost, the batch goes on
        return {"exitCode": None, "reason": "%s: %s" % (type(error).__name__, error), "worker": None}


def _finish(entry, result):
    if result["exitCode"] == RENDER_OK:
        entry["status"] = "rendered"
        entry["complete"] = result["complete"]
        entry["audioSeconds"] = result["audioSeconds"]
        entry["inputBytes"], entry["inputModified"] = result["input"]
        entry["outputBytes"], entry["outputModified"] = result["output"]
        return
    entry["status"] = "failed"
    entry["reason"] = result["reason"]
    if result["exitCode"] is None:
        _remove_partials(entry["output"])  # of a render on a worker that died
