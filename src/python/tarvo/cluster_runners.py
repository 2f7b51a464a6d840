"""Where the files of render_files are rendered: on this machine (a thread
per core) or on a Dask cluster (a task per file), each file by the
tarvo_render of the machine that takes it (render_one), with tarvo_render's
exit codes and its way of writing files.
"""

import concurrent.futures
import glob
import os
import re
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


def _write_once(path, text):
    """``path`` holds ``text``: written (atomically) unless it already does."""
    try:
        with open(path, "rb") as existing:
            if existing.read() == text:
                return path
    except OSError:
        pass
    _write_atomically(path, text)
    return path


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
    # The first question half a second in: a short render (a file of a data
    # set) then costs the scheduler no round trip at all. The Event is made
    # then too.
    asked = {"at": time.monotonic(), "set": False, "event": None}

    def check():
        now = time.monotonic()
        if now - asked["at"] >= 0.5:
            if asked["event"] is None:
                from distributed import Event
                asked["event"] = Event(cancel)
            asked["at"], asked["set"] = now, asked["event"].is_set()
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
        # Every future sent, handed back as it ends: a wait costs the same
        # with a thousand files pending as with one.
        self.completed = distributed.as_completed(loop=client.loop, raise_errors=False)

    def _send(self, entry, job_path, options, workers=None):
        placement = {"workers": workers, "allow_other_workers": False} if workers else {}
        future = self.client.submit(render_one, job_path, entry["input"], entry["output"], options, self.cancel_name,
                                    pure=False, key="tarvo-render-%s" % os.urandom(8).hex(), retries=0, **placement)
        self.completed.add(future)
        return future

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
                ended = self.completed.next_batch(block=True)
            else:
                # A second at a time: a retry held to workers that all left
                # is sent again meanwhile.
                deadline = time.monotonic() + 1.0
                while not self.completed.has_ready() and time.monotonic() < deadline:
                    time.sleep(0.01)
                ended = self.completed.next_batch(block=False)
            # A future cancelled and sent again is no longer pending.
            done = {future for future in ended if future in pending}
            for future in done:
                self.restricted.pop(future, None)
            if done:
                return done
            if self.restricted:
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
