"""A data set as a batch: one MIDI phrase rendered through a synth once per
set of parameters, with render_files. Each render runs in a bridge of its
own (here one per core, or on a Dask cluster with client=...), a render
that crashes is tried again, and a second run with the same report skips
what is done, so a data set of thousands can stop and go on:

    python3 midi_variations.py [OUT_DIR] [VARIATIONS]

The synth is Debian's mda JX10 (mda-lv2). The report holds each file's
parameters: the labels of the data set."""
import json
import os
import struct
import sys

import numpy as np
import tarvo

out_dir = sys.argv[1] if len(sys.argv) > 1 else "midi_variations"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 8
os.makedirs(out_dir, exist_ok=True)

# phrase.mid: four notes of 96 ticks at 120 bpm (a quarter of a second each).
track = b""
for note in (57, 60, 64, 69):
    track += bytes([0x00, 0x90, note, 100, 0x60, 0x80, note, 0])
track += bytes([0x00, 0xFF, 0x2F, 0x00])
with open("phrase.mid", "wb") as song:
    song.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(track)) + track)

job = {"fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/JX10"}]}
rng = np.random.default_rng(7)
variations = {}
for n in range(count):
    cutoff, resonance = round(float(rng.uniform(0.2, 0.9)), 3), round(float(rng.uniform(0.0, 0.8)), 3)
    variations[f"jx10_{n:03d}.wav"] = {"parameters": {0: {"VCF Freq": cutoff, "VCF Reso": resonance}}}

for run in ("first run", "second run"):
    report = tarvo.render_files(job, "phrase.mid", out_dir, variations=variations,
                                report=os.path.join(out_dir, "report.json"))
    for entry in report["files"]:
        settings = entry.get("parameters", {}).get("0", {})
        print(f"{run}: {os.path.basename(entry['output'])}: {entry['status']}, {json.dumps(settings)}")
