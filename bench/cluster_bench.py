"""Files per second of a batch: tarvo_render's own batch with --jobs 2, and
tarvo.render_files on a Dask LocalCluster of one and of two workers (one
thread each), on this machine; and what Dask adds per file, beside the
render time of one file.

    PYTHONPATH=build/python TARVO_RENDER=build/tarvo_render python3 bench/cluster_bench.py [--files N] [--json FILE]
(./dev.sh bench --cluster)
"""
import argparse
import json
import os
import pathlib
import platform
import shutil
import struct
import subprocess
import tempfile
import time

import numpy as np

import distributed
import tarvo

ZAM = {"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                                          {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]}


def write_float_wav(path, audio, rate=48000):
    data = np.ascontiguousarray(np.asarray(audio, dtype="<f4").T)
    fmt = struct.pack("<HHIIHH", 3, 2, rate, rate * 8, 8, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", data.nbytes) + data.tobytes()
    pathlib.Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def machine():
    model = "unknown CPU"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    return "%s, %d cores" % (model, os.cpu_count())


def on_cluster(workers, job, inputs, out_dir):
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        client.run(lambda: None)  # workers up and connected
        started = time.monotonic()
        report = tarvo.render_files(job, inputs, out_dir, client=client)
        wall = time.monotonic() - started
        # One empty task after another: Dask's own cost per task here.
        rounds = 200
        began = time.monotonic()
        for _ in range(rounds):
            client.submit(int, 0, pure=False).result()
        task = (time.monotonic() - began) / rounds
    assert report["rendered"] == report["total"], report
    return wall, report, task


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--json", default="bench/results-cluster.json")
    options = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo_cluster_bench_"))
    try:
        rng = np.random.default_rng(5)
        (work / "in").mkdir()
        for index in range(options.files):
            audio = rng.uniform(-0.5, 0.5, (2, int(48000 * options.seconds))).astype(np.float32)
            write_float_wav(work / "in" / ("%03d.wav" % index), audio)
        job = work / "zam.json"
        job.write_text(json.dumps(ZAM))
        render = os.environ.get("TARVO_RENDER") or tarvo._native.render_program()

        started = time.monotonic()
        subprocess.run([render, str(job), str(work / "in"), "--out-dir", str(work / "batch"), "--jobs", "2", "--quiet"],
                       check=True)
        batch_wall = time.monotonic() - started
        one_wall, one_report, task = on_cluster(1, job, work / "in", work / "one")
        two_wall, two_report, _ = on_cluster(2, job, work / "in", work / "two")

        files = options.files
        # Per file on one worker: the wall time beyond the renders themselves.
        render_seconds = sum(entry["seconds"] for entry in one_report["files"]) / files
        overhead = one_wall / files - render_seconds
        results = {
            "machine": machine(), "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "python": platform.python_version(), "distributed": distributed.__version__,
            "files": files, "file_seconds": options.seconds, "chain": "ZamCompX2 + ZaMaximX2",
            "batch_jobs_2_files_per_second": files / batch_wall,
            "dask_1_worker_files_per_second": files / one_wall,
            "dask_2_workers_files_per_second": files / two_wall,
            "render_seconds_per_file": render_seconds,
            "dask_overhead_seconds_per_file": overhead,
            "dask_empty_task_seconds": task,
        }
        print("%-52s %s" % ("figure", "value"))
        for key in ("batch_jobs_2_files_per_second", "dask_1_worker_files_per_second", "dask_2_workers_files_per_second",
                    "render_seconds_per_file", "dask_overhead_seconds_per_file", "dask_empty_task_seconds"):
            print("%-52s %.4g" % (key, results[key]))
        print("(%s)" % results["machine"])
        pathlib.Path(options.json).write_text(json.dumps(results, indent=2) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
