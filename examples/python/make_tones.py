"""A folder of short stereo tones as 16-bit WAV files, for the other examples
to render: numpy and the standard library's wave module, nothing else."""
import os
import wave

import numpy as np


def write_wav(path, audio, sample_rate=48000):
    """Writes (2, frames) float audio in -1..1 as a 16-bit stereo WAV."""
    pcm = (np.clip(audio, -1.0, 1.0) * 32767).astype("<i2")
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(sample_rate)
        out.writeframes(pcm.T.tobytes())


def make_tones(folder, notes=(220.0, 330.0, 440.0), seconds=1.0, sample_rate=48000):
    """One file per note, named after it; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    t = np.arange(int(seconds * sample_rate)) / sample_rate
    paths = []
    for hz in notes:
        tone = 0.5 * np.sin(2 * np.pi * hz * t)
        path = os.path.join(folder, f"tone_{int(hz)}.wav")
        write_wav(path, np.stack([tone, tone]), sample_rate)
        paths.append(path)
    return paths
