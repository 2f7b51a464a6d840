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

Also the command line behind ``tarvo_render ... --scheduler ADDRESS``
(``_main``, which tarvo_render runs with the arguments it was given).
"""

import concurrent.futures
import glob
import hashlib
import json
import logging
import os
import re
import sys
import threading
import time

from . import _native

# tarvo_render's exit codes.
RENDER_OK = 0
USAGE_ERROR = 1
FILE_ERROR = 2
BRIDGE_PROBLEM = 3      # the bridge crashed, hung or ended badly: worth another try
BATCH_FAILURES = 5
INTERRUPTED = 130


def render_files(job, inputs, out_dir, *, client=None, format=None, retries=1, report=None, progress=None,
                 hang_timeout=10.0, allow_missing=False, realtime=False, load_timeout=120.0):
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
    return _run_batch(client, job, inputs, out_dir, format, retries, report, options, progress)


def _run_batch(client, job, inputs, out_dir, format, retries, report, options, progress):
    # Absolute, as every worker must see them whatever its working folder.
    inputs = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    inputs = [os.path.abspath(os.fspath(path)) for path in inputs]
    out_dir = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out_dir, exist_ok=True)
    job_path = _job_file(job, out_dir)
    runner = _OnCluster(client) if client is not None else _Here()
    try:
        return _render(runner, job_path, inputs, out_dir, format, retries,
                       os.path.abspath(os.fspath(report)) if report is not None else None, options, progress)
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
    path = os.path.join(out_dir, ".tarvo-job-%s.json" % hashlib.sha256(text).hexdigest()[:16])
    try:
        with open(path, "rb") as existing:
            if existing.read() == text:
                return path
    except OSError:
        pass
    _write_atomically(path, text)
    return path


def _write_atomically(path, data):
    """Written to a new file of a name nobody can guess (never through a file
    or link that stood there), then renamed over ``path``."""
    folder, name = os.path.split(path)
    stem, extension = os.path.splitext(name)
    partial = os.path.join(folder, ".%s.partial-%d-%s%s" % (stem, os.getpid(), os.urandom(8).hex(), extension))
    descriptor = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
                         | getattr(os, "O_BINARY", 0), 0o666)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise


def _partials_of(output):
    """tarvo_render's temporary files for ``output`` (.STEM.partial-PID-N.EXT)."""
    folder, name = os.path.split(output)
    stem, extension = os.path.splitext(name)
    return glob.glob(os.path.join(glob.escape(folder), ".%s.partial-*%s" % (glob.escape(stem), glob.escape(extension))))


def _remove_partials(output):
    for partial in _partials_of(output):
        try:
            os.remove(partial)
        except OSError:
            pass


def _stamp(path):
    status = os.stat(path)
    return status.st_size, status.st_mtime_ns


def _worker_address():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return None


def _cancel_check(cancel):
    """A callable that says whether the batch was stopped: ``cancel`` is None,
    a threading.Event (this machine) or the name of a distributed.Event (a
    cluster, asked at most twice a second)."""
    if cancel is None:
        return lambda: False
    if not isinstance(cancel, str):
        return cancel.is_set
    from distributed import Event
    event = Event(cancel)
    asked = {"at": -1.0, "set": False}

    def check():
        now = time.monotonic()
        if now - asked["at"] >= 0.5:
            asked["at"], asked["set"] = now, event.is_set()
        return asked["set"]
    return check


def render_one(job_path, input_path, output, options, cancel=None):
    """One file, on whichever machine runs this: its own tarvo_render, which
    dies with this process. Whatever an earlier attempt on a dead worker left
    (only a dead one leaves its temporary file) is removed first. A batch
    stopped (``cancel``, see _cancel_check) kills the render and leaves no
    temporary file."""
    stopped = _cancel_check(cancel)
    result = {"exitCode": INTERRUPTED, "seconds": 0.0, "worker": _worker_address(), "interrupted": True}
    _remove_partials(output)
    if stopped():
        return result
    os.makedirs(os.path.dirname(output), exist_ok=True)
    started = time.monotonic()
    try:  # stamped before it is read: an input still being written is not marked rendered
        before = _stamp(input_path)
    except OSError:
        before = None
    run = _native.run_program(_native.render_program(), [job_path, input_path, output, "--quiet"] + list(options),
                              cancel=stopped)
    result.update(exitCode=run["exit_code"], seconds=time.monotonic() - started, interrupted=False)
    # A render asked to stop just as it ended has its output in place and
    # counts as rendered; any other is not.
    if run["cancelled"] and run["exit_code"] != RENDER_OK:
        _remove_partials(output)  # one killed after its Ctrl-C leaves its temporary file to us
        result.update(exitCode=INTERRUPTED, interrupted=True)
        return result
    lines = run["lines"]
    if run["exit_code"] == RENDER_OK:
        try:
            now = _stamp(input_path)
        except OSError:
            now = None
        if now is None or now != before:
            result.update(exitCode=FILE_ERROR, reason="%s changed while it was rendered: render it again" % input_path)
            return result
        said = re.search(r"([0-9.]+) s of audio in", lines[-1] if lines else "")
        result["audioSeconds"] = float(said.group(1)) if said else 0.0
        result["input"], result["output"] = before, _stamp(output)
        # The chain's failures (with --allow-missing) are the lines tarvo_render passes on.
        result["complete"] = not any(line.startswith("tarvo_bridge: ") for line in lines)
        return result
    reasons = [line[len("tarvo_render: "):] for line in lines if line.startswith("tarvo_render: ")]
    result["reason"] = reasons[-1] if reasons else run["how"]
    if run["exit_code"] is None:
        result["exitCode"] = BRIDGE_PROBLEM  # tarvo_render itself died
    _remove_partials(output)
    return result


# How long a stopped batch waits for its running renders to be killed and
# to report, before it writes its report with what is done.
_STOP_SECONDS = 1.5


class _Here:
    """This machine: a thread per core, each file a tarvo_render of its own."""

    on_cluster = False

    def __init__(self):
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1)
        self.cancel = threading.Event()

    def submit(self, entry, job_path, options, avoid):
        return self.pool.submit(render_one, job_path, entry["input"], entry["output"], options, self.cancel)

    def wait_some(self, futures):
        return concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED).done

    def stop(self, futures):
        """Kills the running renders (each within 50 ms) and starts no more;
        the futures that ended meanwhile."""
        self.cancel.set()
        return concurrent.futures.wait(futures, timeout=_STOP_SECONDS).done

    def close(self):
        self.cancel.set()  # whatever ends this batch, no render outlives it
        self.pool.shutdown(cancel_futures=True)


class _OnCluster:
    """A Dask cluster: a task per file, a retry sent to another worker."""

    on_cluster = True

    def __init__(self, client):
        import distributed
        self.distributed = distributed
        self.client = client
        self.cancel_name = "tarvo-stop-%s" % os.urandom(8).hex()
        self.cancel = distributed.Event(self.cancel_name, client=client)
        self.restricted = {}  # a retry's future: the workers it may run on, and how to send it again

    def _send(self, entry, job_path, options, workers=None):
        placement = {"workers": workers, "allow_other_workers": False} if workers else {}
        return self.client.submit(render_one, job_path, entry["input"], entry["output"], options, self.cancel_name,
                                  pure=False, key="tarvo-render-%s" % os.urandom(8).hex(), retries=0, **placement)

    def submit(self, entry, job_path, options, avoid):
        if avoid is not None:
            others = [address for address in self.client.scheduler_info()["workers"] if address != avoid]
            if others:
                # Held to the other workers: a loose preference would let
                # Dask's work stealing hand it back to the one that crashed
                # as soon as that one is idle. wait_some sends it again
                # without the restriction if those workers all leave.
                future = self._send(entry, job_path, options, others)
                self.restricted[future] = (others, entry, job_path, options)
                return future
        return self._send(entry, job_path, options)

    def wait_some(self, pending):
        while True:
            if not self.restricted:
                return self.distributed.wait(list(pending), return_when="FIRST_COMPLETED").done
            try:
                done = self.distributed.wait(list(pending), timeout=1.0, return_when="FIRST_COMPLETED").done
            except self.distributed.TimeoutError:
                done = set()
            if done:
                for future in done:
                    self.restricted.pop(future, None)
                return done
            self._resend_stranded(pending)

    def _resend_stranded(self, pending):
        """A retry whose workers have all left would wait for them for ever:
        sent again to any worker."""
        present = set(self.client.scheduler_info()["workers"])
        for future, (workers, entry, job_path, options) in list(self.restricted.items()):
            if future in pending and not present.intersection(workers) and not future.done():
                future.cancel()
                del self.restricted[future]
                pending[self._send(entry, job_path, options)] = pending.pop(future)

    def stop(self, futures):
        """The workers kill their renders of this batch (each within half a
        second) and start none; tasks not yet started are cancelled."""
        self.cancel.set()
        futures = list(futures)
        try:
            self.distributed.wait(futures, timeout=_STOP_SECONDS * 2)
        except self.distributed.TimeoutError:
            pass
        self.client.cancel([future for future in futures if not future.done()])
        return {future for future in futures if future.done()}

    def close(self):
        pass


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


def _render(runner, job_path, inputs, out_dir, format, retries, report, options, progress):
    started = time.monotonic()
    plan = _plan(job_path, inputs, out_dir, format, report, options)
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
            pending[runner.submit(entry, job_path, options, None)] = entry
    while pending:
        for future in runner.wait_some(pending):
            entry = pending.pop(future)
            entry["attempts"] += 1
            result = _outcome(future)
            if result.get("interrupted"):
                raise KeyboardInterrupt  # the batch was stopped elsewhere
            if runner.on_cluster:
                entry.setdefault("workers", []).append(result.get("worker"))
            entry["seconds"] += result.get("seconds", 0.0)
            if result["exitCode"] == BRIDGE_PROBLEM and entry["attempts"] <= retries:
                pending[runner.submit(entry, job_path, options, result.get("worker"))] = entry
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


# ---- tarvo_render ... --scheduler ADDRESS ----------------------------------------------

# The options tarvo_render checked already and each file's render takes as they are.
_FILE_OPTIONS_WITH_VALUE = {"--sample-rate", "--block", "--tail", "--hang-timeout", "--load-timeout", "--bridge"}
_FILE_FLAGS = {"--no-latency-compensation", "--allow-missing", "--wine", "--realtime"}
# Options of tarvo_render's batch that a cluster's batch does not take: refused, not taken for inputs.
_NOT_ON_A_CLUSTER = {
    "--jobs": "the cluster's workers take the files",
    "--plan": "the plan is tarvo_render's own, without --scheduler",
    "--verbose": "each file's bridge runs on a worker, whose lines stay there",
}


def _main(arguments):
    """tarvo_render's batch command line with --scheduler; tarvo_render has
    checked it already. Lines and exit codes as tarvo_render's batch."""
    positional, options = [], []
    out_dir = scheduler = format = report = None
    retries, quiet = 1, False
    at = 0
    while at < len(arguments):
        argument = arguments[at]
        value = arguments[at + 1] if at + 1 < len(arguments) else None
        if argument in ("--out-dir", "--scheduler", "--format", "--report", "--retries") and value is not None:
            at += 1
            if argument == "--out-dir":
                out_dir = value
            elif argument == "--scheduler":
                scheduler = value
            elif argument == "--format":
                format = value
            elif argument == "--report":
                report = value
            else:
                retries = int(value)
        elif argument in _FILE_OPTIONS_WITH_VALUE and value is not None:
            # A bridge named from here is where every worker must find it.
            options += [argument, os.path.abspath(value) if argument == "--bridge" else value]
            at += 1
        elif argument in _FILE_FLAGS:
            options.append(argument)
        elif argument == "--quiet":
            quiet = True
        elif argument in _NOT_ON_A_CLUSTER:
            print("tarvo_render: %s does not go with --scheduler: %s" % (argument, _NOT_ON_A_CLUSTER[argument]),
                  file=sys.stderr)
            return USAGE_ERROR
        elif argument.startswith("--"):
            print("tarvo_render: %s does not go with --scheduler" % argument, file=sys.stderr)
            return USAGE_ERROR
        else:
            positional.append(argument)
        at += 1
    if out_dir is None or scheduler is None or len(positional) < 2:
        print("tarvo_render: --scheduler needs JOB.json, at least one INPUT and --out-dir", file=sys.stderr)
        return USAGE_ERROR

    try:
        import distributed
        client = distributed.Client(scheduler, timeout="30s")
    except Exception as error:
        print("tarvo_render: cannot reach the scheduler %s: %s" % (scheduler, error), file=sys.stderr)
        return BRIDGE_PROBLEM
    live = not quiet and sys.stderr.isatty()
    failed = 0

    def show(entry, done, total):
        nonlocal failed
        failed += entry["status"] == "failed"
        if live:
            sys.stderr.write("\r\033[K%d/%d files done, %d failed" % (done, total, failed))
            sys.stderr.flush()

    try:
        summary = _run_batch(client, positional[0], positional[1:], out_dir, format, retries, report, options, show)
    except ValueError as error:
        print("tarvo_render: %s" % error, file=sys.stderr)
        return USAGE_ERROR
    except KeyboardInterrupt:
        print("tarvo_render: interrupted", file=sys.stderr)
        return INTERRUPTED
    finally:
        # A connection that timed out while the client closed would be said
        # after the summary, by asyncio, as an exception "never retrieved":
        # noise, not a failure of the batch.
        logging.getLogger("asyncio").setLevel(logging.CRITICAL)
        client.close()
    if live:
        sys.stderr.write("\r\033[K")
    wall = summary["wallSeconds"]
    skipped = ", %d skipped" % summary["skipped"] if summary["skipped"] else ""
    print("tarvo_render: %d of %d files rendered, %d failed%s, %.2f s of audio in %.2f s (%.1fx realtime) -> %s"
          % (summary["rendered"], summary["total"], summary["failed"], skipped, summary["audioSeconds"], wall,
             summary["audioSeconds"] / wall if wall > 0 else 0.0, out_dir), file=sys.stderr)
    for entry in summary["files"]:
        if entry["status"] == "failed":
            print("tarvo_render: failed %s: %s" % (entry["input"], entry["reason"]), file=sys.stderr)
    return RENDER_OK if summary["rendered"] + summary["skipped"] == summary["total"] else BATCH_FAILURES

