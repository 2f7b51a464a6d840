"""A small data set: the same phrase played through a synth with its
parameters varied, one WAV file per variation, each render in a bridge of
its own (a synth that crashes costs one file, not the interpreter):

    python3 midi_dataset.py [OUT_DIR] [VARIATIONS]

The synth is Debian's mda JX10 (mda-lv2); the phrase is made here as
(seconds, bytes) events. Each file's parameters go into a CSV beside the
files, the labels of the data set."""
import csv
import os
import sys

import numpy as np
import tarvo
from make_tones import write_wav

out_dir = sys.argv[1] if len(sys.argv) > 1 else "midi_dataset"
variations = int(sys.argv[2]) if len(sys.argv) > 2 else 8
os.makedirs(out_dir, exist_ok=True)

# A bar of four notes, each held for a quarter of a second.
phrase = []
for i, note in enumerate((57, 60, 64, 69)):
    phrase += [(0.25 * i, [0x90, note, 100]), (0.25 * i + 0.2, [0x80, note, 0])]

rng = np.random.default_rng(7)
with open(os.path.join(out_dir, "labels.csv"), "w", newline="") as labels:
    writer = csv.writer(labels)
    writer.writerow(["file", "VCF Freq", "VCF Reso", "peak"])
    for n in range(variations):
        cutoff, resonance = float(rng.uniform(0.2, 0.9)), float(rng.uniform(0.0, 0.8))
        job = {"sample_rate": 48000,
               "fx_chain": [{"type": "lv2", "path": "http://drobilla.net/plugins/mda/JX10",
                             "parameters": {"VCF Freq": cutoff, "VCF Reso": resonance}}]}
        audio = tarvo.process(job, None, 48000, midi=phrase, tail_seconds=0.5)
        name = f"jx10_{n:03d}.wav"
        write_wav(os.path.join(out_dir, name), audio / max(1.0, float(np.max(np.abs(audio)))))
        peak = float(np.max(np.abs(audio)))
        writer.writerow([name, f"{cutoff:.3f}", f"{resonance:.3f}", f"{peak:.3f}"])
        print(f"{name}: VCF Freq {cutoff:.3f}, VCF Reso {resonance:.3f}, peak {peak:.3f}")
