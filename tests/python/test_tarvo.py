"""The Python module tarvo against the real tarvo_bridge and real plug-ins:
audio through a chain, latency compensated, the arrays and options it takes.
(Faults: test_bridge_faults.py; a bridge's life and threads:
test_bridge_lifetime.py; parameters: test_parameters.py; the scanner and LV2:
test_scan_and_lv2.py.)

Run through CTest, which sets PYTHONPATH (the built module), TARVO_BRIDGE,
TARVO_RENDER, TARVO_PRESET, TARVO_SCAN, TARVO_TEST_VST3_DIR and
TARVO_FAULTY_VST3_DIR (modules that crash or hang as they load).
"""
import json
import os
import pathlib
import struct
import subprocess
import wave

import numpy as np
import pytest

import tarvo

from conftest import TEST_GAIN, VST3
from module_support import noise, preset


# The README's mastering chain: zam's ZamCompX2 and ZaMaximX2, restored from
# presets that compress (-18 dB threshold, 4:1) and limit.
MASTER_JOB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "master.json"


def test_pass_through_is_bit_identical_in_every_shape():
    stereo = noise((2, 48000 + 77))
    assert np.array_equal(tarvo.process({"fx_chain": []}, stereo, 48000), stereo)
    mono = noise(30000, seed=3, dtype=np.float64)
    out = tarvo.process({"fx_chain": []}, mono, 44100, block_size=100)
    assert out.dtype == np.float32 and out.shape == mono.shape
    assert np.array_equal(out, mono.astype(np.float32))
    one_channel = noise((1, 5000), seed=4)
    assert np.array_equal(tarvo.process({"fx_chain": []}, one_channel, 48000), one_channel)


def test_a_job_dict_goes_through_a_private_file_that_is_removed(tmp_path, monkeypatch):
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    # Names another user could guess and plant links at in a shared folder:
    # none of them is ever written through.
    target = tmp_path / "victim.txt"
    target.write_text("untouched")
    for n in range(50):
        (tmp_path / f"tarvo_job_{os.getpid()}_{n}.json").symlink_to(target)
    seen = []
    real_mkstemp = tempfile.mkstemp

    def watching_mkstemp(*args, **kwargs):
        fd, path = real_mkstemp(*args, **kwargs)
        seen.append((path, os.stat(path).st_mode & 0o777))
        return fd, path

    monkeypatch.setattr(tempfile, "mkstemp", watching_mkstemp)
    audio = noise((2, 2000))
    assert np.array_equal(tarvo.process({"fx_chain": []}, audio, 48000), audio)
    assert target.read_text() == "untouched"
    assert len(seen) == 1 and seen[0][1] == 0o600
    assert not pathlib.Path(seen[0][0]).exists()


def test_tail_seconds_adds_silence_after_the_input():
    audio = noise((2, 4800))
    out = tarvo.process({"fx_chain": []}, audio, 48000, tail_seconds=0.5)
    assert out.shape == (2, 4800 + 24000)
    assert np.array_equal(out[:, :4800], audio)
    assert not out[:, 4800:].any()


def test_latency_is_compensated(tmp_path):
    # The test plug-in delays by 64 samples and reports it.
    chain = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "preset_b64": preset("Latency=64")}]}
    job = tmp_path / "delay.json"
    job.write_text(json.dumps(chain))
    audio = noise((2, 10000))
    out = tarvo.process(str(job), audio, 48000, block_size=64)  # a job file path works as well as a dict
    assert np.array_equal(out, audio)
    with tarvo.Bridge(chain, 48000, 64) as bridge:
        assert bridge.latencies == [64] and bridge.latency == 64
        streamed = bridge.process(audio[:, :6400])
        assert np.array_equal(streamed[:, 64:], audio[:, :6400 - 64])
        assert not streamed[:, :64].any()


HOST_CHECK = str(VST3 / "HostCheck.vst3")


def test_renders_are_offline_unless_realtime_and_a_latency_change_is_a_warning():
    # HostCheck's "Show" 4 outputs the processing mode on the right: 2 offline, 0 real time.
    shows_mode = {"fx_chain": [{"type": "vst3", "path": HOST_CHECK, "parameters": {"Show": 4}}]}
    audio = noise((2, 4800))
    assert (tarvo.process(shows_mode, audio, 48000)[1] == 2.0).all()
    assert (tarvo.process(shows_mode, audio, 48000, realtime=True)[1] == 0.0).all()
    # Its lookahead steps from 2 to 5 ms at 0.05 s: 96 then 240 samples at 48 kHz.
    steps = {"fx_chain": [{"type": "vst3", "path": HOST_CHECK, "parameters": {"Lookahead": 2},
                           "automation": {"Lookahead": [[0, 2], [0.05, 2], [0.05, 5]]}}]}
    with pytest.warns(RuntimeWarning, match="slot 0's latency changed from 96 to 240 samples"):
        out = tarvo.process(steps, audio, 48000, block_size=128)
    assert out.shape == audio.shape
    assert np.array_equal(out[:, 4000:], audio[:, 4000:]), "aligned to the new latency after the change"
    with tarvo.Bridge(steps, 48000, 128) as bridge:
        assert bridge.latency == 96
        bridge.process(noise((2, 128 * 40)))
        assert bridge.latency == 240 and bridge.latencies == [240]


def read_float_wav(path):
    """A 32-bit float WAV as (channels, frames) float32 (tarvo_render's output)."""
    data = pathlib.Path(path).read_bytes()
    at, channels = 12, None
    while at < len(data):
        chunk, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if chunk == b"fmt ":
            channels = struct.unpack("<H", body[2:4])[0]
        elif chunk == b"data":
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels).T.copy()
        at += 8 + size + (size & 1)
    raise ValueError("no data chunk")


@pytest.mark.skipif(not pathlib.Path("/usr/lib/vst3/ZaMaximX2.vst3").exists(), reason="zam-plugins")
def test_the_zam_chain_gives_what_tarvo_render_gives(tmp_path):
    pcm = (noise((2, 48000), level=0.5) * 32767).astype("<i2")
    with wave.open(str(tmp_path / "in.wav"), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(48000)
        out.writeframes(pcm.T.tobytes())
    subprocess.run([os.environ["TARVO_RENDER"], str(MASTER_JOB), str(tmp_path / "in.wav"), str(tmp_path / "out.wav"),
                    "--quiet"], check=True, capture_output=True)
    rendered = read_float_wav(tmp_path / "out.wav")
    processed = tarvo.process(MASTER_JOB, pcm.astype(np.float32) / 32768.0, 48000)  # a PathLike job
    assert processed.shape == rendered.shape
    assert np.array_equal(processed, rendered)
    assert not np.array_equal(processed, pcm.astype(np.float32) / 32768.0)


@pytest.mark.parametrize("audio, message", [
    (np.zeros((2, 256), dtype=np.int16), "float32 or float64"),
    (np.zeros((2, 2, 256), dtype=np.float32), "3 dimensions"),
    (np.zeros((2, 0), dtype=np.float32), "empty"),
    (np.zeros(0, dtype=np.float64), "empty"),
    (np.zeros((3, 256), dtype=np.float32), "1 or 2 channels"),
])
def test_bad_arrays_are_refused_clearly(audio, message):
    with pytest.raises(ValueError, match=message):
        tarvo.process({"fx_chain": []}, audio, 48000)


def test_a_chain_longer_than_the_report_ring_is_aligned_and_says_what_it_lost():
    # Slot i delays by 16 * (i + 1) samples; 10 slots post 10 latency
    # entries into a ring of 8, so the first two are unknown.
    delays = [16 * (i + 1) for i in range(10)]
    chain = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "preset_b64": preset(f"Latency={d}")} for d in delays]}
    audio = noise((2, 20000))
    assert np.array_equal(tarvo.process(chain, audio, 48000, block_size=128), audio)
    with tarvo.Bridge(chain, 48000, 128) as bridge:
        assert bridge.latencies == [None, None] + delays[2:]
        assert bridge.latency == sum(delays)


@pytest.mark.parametrize("seconds", [1e7, -1.0, float("nan"), 3600.5])
def test_tail_seconds_is_bounded_like_the_tail_option(seconds):
    with pytest.raises(ValueError, match="tail_seconds must be 0 to 3600"):
        tarvo.process({"fx_chain": []}, noise((2, 256)), 48000, tail_seconds=seconds)
