"""What the Python tests share: the test plug-ins the build made, the
markers the JUCE test plug-in acts on, and 32-bit float WAV files.

(pytest loads this file before the tests; they import its names.)
"""

import os
import pathlib
import struct

import numpy as np

VST3 = pathlib.Path(os.environ["TARVO_TEST_VST3_DIR"])
TEST_GAIN = str(VST3 / "TarvoTestGain.vst3")
# The test synth: while note N is held, left is N / 128 and right counts the
# frames since its note-on.
TEST_SYNTH = str(VST3 / "TarvoDpfSynth.vst3")
CRASH_MARKER = 12345.0  # the JUCE test plug-in crashes on a block holding it
HANG_MARKER = 23456.0   # ... and stalls for good on a block holding this


def write_float_wav(path, audio, rate=48000):
    """(channels, frames) float32 as a 32-bit float WAV."""
    data = np.ascontiguousarray(np.asarray(audio, dtype="<f4").T)
    channels = data.shape[1]
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", data.nbytes) + data.tobytes()
    pathlib.Path(path).parent.mkdir(parents=True, exist_ok=True)
    pathlib.Path(path).write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_float_wav(path):
    """A 32-bit float WAV (as tarvo_render writes one) as (channels, frames)
    float32; its chunks are walked, whatever else the file holds."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE", path
    at, channels, samples = 12, None, None
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            tag, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            assert bits == 32 and tag in (3, 0xFFFE), "%s is not 32-bit float" % path
        elif kind == b"data":
            samples = np.frombuffer(body, dtype="<f4")
        at += 8 + size + (size & 1)
    assert channels and samples is not None, path
    return samples.reshape(-1, channels).T.copy()
