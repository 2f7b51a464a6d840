"""A data set on a Dask LocalCluster: one MIDI phrase rendered through a
synth (Debian's mda JX10) once per set of parameters, FILES of them, with
tarvo.render_files(variations=...), on one worker; what Dask and the
driver add per file, against the render of one file.

    PYTHONPATH=build/python TARVO_RENDER=build/tarvo_render python3 bench/dataset_bench.py [--files N] [--json FILE]
(./dev.sh bench --dataset)
"""
import argparse
import json
import pathlib
import platform
import shutil
import struct
import tempfile
import time

import numpy as np

import distributed
import tarvo

from cluster_bench import machine

JX10 = {"fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/JX10"}]}


def phrase(path):
    """Four notes of 96 ticks at 120 bpm: two seconds (four with the tail)."""
    track = b""
    for note in (57, 60, 64, 69):
        track += bytes([0x00, 0x90, note, 100, 0x60, 0x80, note, 0])
    track += bytes([0x00, 0xFF, 0x2F, 0x00])
    path.write_bytes(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--json", default="bench/results-dataset.json")
    options = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo_dataset_bench_"))
    try:
        phrase(work / "phrase.mid")
        rng = np.random.default_rng(11)
        variations = {"v%05d.wav" % n: {"parameters": {0: {"VCF Freq": round(float(rng.uniform(0.2, 0.9)), 4),
                                                         "VCF Reso": round(float(rng.uniform(0.0, 0.8)), 4)}}}
                      for n in range(options.files)}
        with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
            client.run(lambda: None)  # the worker up and connected
            started = time.monotonic()
            report = tarvo.render_files(JX10, work / "phrase.mid", work / "out", client=client, variations=variations)
            wall = time.monotonic() - started
        assert report["rendered"] == options.files, {key: report[key] for key in ("rendered", "failed")}
        render = sum(entry["seconds"] for entry in report["files"]) / options.files
        overhead = wall / options.files - render
        results = {
            "machine": machine(), "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "python": platform.python_version(), "distributed": distributed.__version__,
            "files": options.files, "synth": "mda JX10 (LV2)", "file_seconds": report["files"][0]["audioSeconds"],
            "wall_seconds": wall,
            "render_seconds_per_file": render,
            "overhead_seconds_per_file": overhead,
            "overhead_share": overhead / render,
        }
        print("%-40s %s" % ("figure", "value"))
        for key in ("files", "wall_seconds", "render_seconds_per_file", "overhead_seconds_per_file", "overhead_share"):
            print("%-40s %.4g" % (key, results[key]))
        print("(%s)" % results["machine"])
        pathlib.Path(options.json).write_text(json.dumps(results, indent=2) + "\n")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
