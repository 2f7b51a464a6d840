"""What the tests of the Python module against the real bridge share: noise,
a preset of the JUCE test plug-in, a chain of that plug-in alone, and what a
bridge of this interpreter leaves behind (its blocks, processes naming them).
"""
import os
import pathlib
import subprocess

import numpy as np

from conftest import TEST_GAIN


def noise(shape, seed=7, level=0.3, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-level, level, shape).astype(dtype)


def preset(*settings):
    """The preset_b64 of the JUCE test plug-in with these NAME=VALUE settings."""
    out = subprocess.run([os.environ["TARVO_PRESET"], TEST_GAIN, *settings],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


GAIN_CHAIN = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]}


def shared_blocks():
    return {p.name for p in pathlib.Path("/dev/shm").iterdir() if p.name.startswith(f"tarvo_py_{os.getpid()}_")}


def bridges_naming(prefix):
    """Processes whose command line names a block with this prefix."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        try:
            if prefix.encode() in (proc / "cmdline").read_bytes():
                found.append(proc.name)
        except OSError:
            pass
    return found
