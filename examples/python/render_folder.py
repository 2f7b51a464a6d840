"""Renders every file of a folder through a compressor, each in a bridge of
its own, on this machine:

    python3 render_folder.py [WORK_DIR]

It makes a folder of tones first (make_tones.py), renders them into
WORK_DIR/out with tarvo.render_files, prints the report, then runs the same
batch again: every output is there already, so nothing is rendered twice."""
import os
import sys

import tarvo
from make_tones import make_tones

work = sys.argv[1] if len(sys.argv) > 1 else "render_folder_work"
make_tones(os.path.join(work, "in"))

# The job as a dict: parameters by name, in the plug-in's own units.
job = {"sample_rate": 48000, "block_size": 256,
       "fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3",
                     "parameters": {"Threshold": -24, "Ratio": 4}}]}

report_path = os.path.join(work, "report.json")
report = tarvo.render_files(job, [os.path.join(work, "in")], os.path.join(work, "out"), report=report_path)
for entry in report["files"]:
    print(f"{os.path.basename(entry['input'])}: {entry['status']}")

again = tarvo.render_files(job, [os.path.join(work, "in")], os.path.join(work, "out"), report=report_path)
print("second run:", ", ".join(sorted({entry["status"] for entry in again["files"]})))
sys.exit(0 if all(entry["status"] == "rendered" for entry in report["files"]) else 1)
