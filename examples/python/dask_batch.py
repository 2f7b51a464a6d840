"""A batch of renders on a Dask cluster, here a LocalCluster of two workers
(on many machines, give the scheduler's address to Client instead):

    python3 dask_batch.py [WORK_DIR]

Each file renders in a bridge of its own on a worker; a bridge that crashes
or hangs costs only its file, which is tried again on another worker. The
report says which worker rendered what."""
import os
import sys

from distributed import Client, LocalCluster
import tarvo
from make_tones import make_tones

work = sys.argv[1] if len(sys.argv) > 1 else "dask_batch_work"
inputs = make_tones(os.path.join(work, "in"), notes=(110.0, 220.0, 330.0, 440.0))
job = {"sample_rate": 48000, "block_size": 256,
       "fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]}

if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        report = tarvo.render_files(job, inputs, os.path.join(work, "out"), client=client,
                                    report=os.path.join(work, "report.json"))
    for entry in report["files"]:
        print(f"{os.path.basename(entry['input'])}: {entry['status']} on {', '.join(entry.get('workers', []))}")
    sys.exit(0 if all(entry["status"] == "rendered" for entry in report["files"]) else 1)
