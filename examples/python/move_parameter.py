"""Moves a parameter while a bridge processes, block by block, as an engine
in Python would, then saves the job as the chain sounds now:

    python3 move_parameter.py [SAVED_JOB.json]

ZamCompX2's "Makeup" gain rises from 0 dB to +12 dB over one second of a
quiet tone (below the compressor's threshold, so only the makeup acts),
exact to the frame of each block it is set for; the level of each quarter
second shows the rise."""
import json
import sys

import numpy as np
import tarvo

saved_path = sys.argv[1] if len(sys.argv) > 1 else "move_parameter_saved.json"
rate, block = 48000, 256
t = np.arange(rate) / rate
tone = (0.1 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)
audio = np.stack([tone, tone])

comp = {"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"}]}
out = np.zeros_like(audio)
with tarvo.Bridge(comp, rate, block_size=block) as bridge:
    blocks = audio.shape[1] // block
    for i in range(blocks):
        gain = 12.0 * i / (blocks - 1)
        bridge.set_parameter(0, "Makeup", gain, frame=0)  # from the first frame of this block
        out[:, i * block:(i + 1) * block] = bridge.process(audio[:, i * block:(i + 1) * block])
    print("Makeup is now", bridge.parameter(0, "Makeup"))
    saved = bridge.save_job()

with open(saved_path, "w") as f:
    json.dump(saved, f, indent=2)
quarter = rate // 4
levels = [20 * np.log10(np.sqrt(np.mean(out[0, q * quarter:(q + 1) * quarter] ** 2)) / np.sqrt(0.005))
          for q in range(4)]
print("level of each quarter second (dB):", " ".join(f"{level:.1f}" for level in levels))
print("saved", saved_path)
sys.exit(0 if levels[0] < levels[1] < levels[2] < levels[3] else 1)
