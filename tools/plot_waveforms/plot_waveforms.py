"""The picture at the top of the README: the example's input and output waveforms, one above the other, so that
a newcomer sees what the chain did (ZamCompX2 brings the loud parts down, ZaMaximX2 lifts the whole up to just
under full scale).

    python3 plot_waveforms.py INPUT.wav OUTPUT.wav PICTURE.png

Reads 16-, 24- or 32-bit integer and 32-bit float WAV (what make_example_input and tarvo_render write) with numpy
alone; draws with matplotlib (Debian's python3-matplotlib)."""
import struct
import sys

import numpy as np


def read_wav(path):
    """(samples as float32 [channels, frames], rate)."""
    data = open(path, "rb").read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError(f"{path} is not a WAV file")
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if name == b"fmt ":
            fmt = struct.unpack("<HHIIHH", body[:16])
            if fmt[0] == 0xFFFE and len(body) >= 26:  # WAVE_FORMAT_EXTENSIBLE: the sub-format's tag
                fmt = (struct.unpack("<H", body[24:26])[0],) + fmt[1:]
        elif name == b"data":
            samples = body
        at += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError(f"{path} has no format or no data")
    tag, channels, rate, _, _, bits = fmt
    if tag == 3 and bits == 32:
        audio = np.frombuffer(samples, "<f4")
    elif tag == 1 and bits == 16:
        audio = np.frombuffer(samples, "<i2") / 32768.0
    elif tag == 1 and bits == 24:
        raw = np.frombuffer(samples, np.uint8).reshape(-1, 3).astype(np.int32)
        audio = ((raw[:, 0] | raw[:, 1] << 8 | raw[:, 2] << 16) << 8 >> 8) / 8388608.0
    elif tag == 1 and bits == 32:
        audio = np.frombuffer(samples, "<i4") / 2147483648.0
    else:
        raise ValueError(f"{path}: format {tag} with {bits} bits is not read here")
    frames = len(audio) // channels
    return np.asarray(audio[:frames * channels], np.float32).reshape(frames, channels).T, rate


def main(input_path, output_path, picture):
    import matplotlib
    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    panels = [(f"Input ({input_path})", *read_wav(input_path)),
              (f"Output ({output_path})", *read_wav(output_path))]
    figure, axes = plt.subplots(2, 1, figsize=(10, 4.2), sharex=True, sharey=True)
    for axis, (title, audio, rate) in zip(axes, panels):
        seconds = np.arange(audio.shape[1]) / rate
        for channel, colour in zip(audio[:2], ("#1f77b4", "#ff7f0e")):
            axis.plot(seconds, channel, color=colour, linewidth=0.3, alpha=0.8)
        peak = float(np.max(np.abs(audio))) if audio.size else 0.0
        rms = float(np.sqrt(np.mean(np.square(audio, dtype=np.float64)))) if audio.size else 0.0
        axis.set_title(f"{title}: peak {20 * np.log10(max(peak, 1e-9)):.1f} dBFS, "
                       f"RMS {20 * np.log10(max(rms, 1e-9)):.1f} dBFS", fontsize=10, loc="left")
        axis.set_ylim(-1.05, 1.05)
        axis.axhline(0, color="#888", linewidth=0.5)
        axis.grid(alpha=0.25)
    axes[-1].set_xlabel("seconds")
    figure.tight_layout()
    figure.savefig(picture, dpi=110)
    print(f"plot_waveforms: {picture}", file=sys.stderr)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: plot_waveforms.py INPUT.wav OUTPUT.wav PICTURE.png")
    main(*sys.argv[1:])
