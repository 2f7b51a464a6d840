"""The command line behind ``tarvo_render ... --scheduler ADDRESS``
(``_main``, which tarvo_render runs with the arguments it was given): the
batch on a Dask cluster, with tarvo_render's lines and exit codes.
"""

import logging
import os
import sys

from .cluster import _run_batch
from .cluster_runners import BATCH_FAILURES, BRIDGE_PROBLEM, INTERRUPTED, RENDER_OK, USAGE_ERROR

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

