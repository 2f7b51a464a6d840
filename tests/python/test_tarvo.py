"""The Python module tarvo against the real tarvo_bridge and real plug-ins.

Run through CTest, which sets PYTHONPATH (the built module), TARVO_BRIDGE,
TARVO_RENDER, TARVO_PRESET, TARVO_SCAN, TARVO_TEST_VST3_DIR and
TARVO_FAULTY_VST3_DIR (modules that crash or hang as they load).
"""
import gc
import json
import os
import pathlib
import signal
import struct
import subprocess
import threading
import time
import wave

import numpy as np
import pytest

import tarvo

from conftest import CRASH_MARKER, HANG_MARKER, TEST_GAIN, VST3

ZAM_CHAIN = {"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3"},
                          {"type": "vst3", "path": "/usr/lib/vst3/ZaMaximX2.vst3"}]}
# The README's mastering chain: the same two plug-ins, restored from presets
# that compress (-18 dB threshold, 4:1) and limit.
MASTER_JOB = pathlib.Path(__file__).resolve().parents[2] / "examples" / "master.json"


def noise(shape, seed=7, level=0.3, dtype=np.float32):
    return np.random.default_rng(seed).uniform(-level, level, shape).astype(dtype)


def preset(*settings):
    """The preset_b64 of the JUCE test plug-in with these NAME=VALUE settings."""
    out = subprocess.run([os.environ["TARVO_PRESET"], TEST_GAIN, *settings],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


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


def test_a_plugin_crash_raises_and_the_interpreter_lives_on():
    chain = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]}
    audio = noise((2, 9000))
    audio[0, 5000] = CRASH_MARKER
    with pytest.raises(tarvo.BridgeCrashed) as crashed:
        tarvo.process(chain, audio, 48000)
    assert crashed.value.crash_line.startswith("[CRASH] tarvo_bridge exception code=0xc0000005 addr=0x")
    assert crashed.value.code != 0
    assert isinstance(crashed.value, tarvo.BridgeError) and isinstance(crashed.value, RuntimeError)

    with tarvo.Bridge(chain, 48000) as bridge:
        good = noise((2, 512))
        assert np.array_equal(bridge.process(good), good)
        with pytest.raises(tarvo.BridgeCrashed):
            bridge.process(audio[:, 4864:5120])
    # Still here, and the next call works.
    again = noise((2, 2048))
    assert np.array_equal(tarvo.process(chain, again, 48000), again)


def test_a_plugin_that_hangs_while_loading_raises_at_the_load_timeout():
    hang = {"fx_chain": [{"type": "vst3", "path": os.path.join(os.environ["TARVO_FAULTY_VST3_DIR"], "HangOnLoad.vst3")}]}
    audio = np.zeros((2, 4800), dtype=np.float32)
    with pytest.raises(tarvo.BridgeTimeout, match="did not get ready within 1 s"):
        tarvo.process(hang, audio, 48000, load_timeout=1.0)
    with pytest.raises(tarvo.BridgeTimeout, match="did not get ready within 500 ms"):
        with tarvo.Bridge(hang, 48000, load_timeout=0.5):
            pass
    with pytest.raises(ValueError, match="load_timeout must be 0.1 to 3600 seconds"):
        tarvo.process(hang, audio, 48000, load_timeout=0)


def test_a_missing_plugin_raises_naming_its_slot_and_path():
    chain = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN},
                          {"type": "vst3", "path": "/nonexistent/Typo.vst3"}]}
    audio = noise((2, 2048))
    with pytest.raises(tarvo.PluginLoadError) as missing:
        tarvo.process(chain, audio, 48000)
    assert missing.value.slot == 1 and missing.value.path == "/nonexistent/Typo.vst3"
    with pytest.raises(tarvo.PluginLoadError):
        with tarvo.Bridge(chain, 48000):
            pass
    assert np.array_equal(tarvo.process(chain, audio, 48000, allow_missing=True), audio)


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


def shared_blocks():
    return {p.name for p in pathlib.Path("/dev/shm").iterdir() if p.name.startswith(f"tarvo_py_{os.getpid()}_")}


def test_leaving_the_with_block_stops_the_bridge_and_removes_the_block_on_every_path():
    with tarvo.Bridge({"fx_chain": []}, 48000) as bridge:
        (block,) = {name for name in shared_blocks() if not name.endswith(".ctl")}
        assert shared_blocks() == {block, block + ".ctl"}  # the block and its control block
        with pytest.raises(ValueError, match="whole blocks"):
            bridge.process(noise((2, 100)))
    assert shared_blocks() == set()
    with pytest.raises(KeyError):
        with tarvo.Bridge({"fx_chain": []}, 48000):
            raise KeyError("the caller's own error")
    assert shared_blocks() == set()
    bridge = tarvo.Bridge({"fx_chain": []}, 48000)
    with pytest.raises(tarvo.BridgeError):
        bridge.process(noise((2, 256)))  # not entered
    del bridge
    gc.collect()


@pytest.mark.skipif(not pathlib.Path("/usr/lib/vst3/ZaMaximX2.vst3").exists(), reason="zam-plugins")
def test_the_gil_is_released_while_a_bridge_works():
    audio = noise((2, 48000 * 20))
    done = threading.Event()
    results = []
    worker = threading.Thread(target=lambda: (results.append(tarvo.process(ZAM_CHAIN, audio, 48000)), done.set()))
    worker.start()
    spins = 0
    while not done.is_set():  # would stand still while the worker held the GIL
        spins += 1
    worker.join()
    assert results[0].shape == audio.shape
    assert spins > 10000

    # Threads run bridges side by side.
    outputs = [None, None]
    threads = [threading.Thread(target=lambda i=i: outputs.__setitem__(i, tarvo.process({"fx_chain": []}, audio[:, :48000], 48000)))
               for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(np.array_equal(out, audio[:, :48000]) for out in outputs)


GAIN_CHAIN = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]}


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


def test_a_plugin_stuck_in_its_callback_raises_bridge_timeout():
    audio = noise((2, 9000))
    audio[1, 4000] = HANG_MARKER
    with pytest.raises(tarvo.BridgeTimeout, match="returned no audio for 1 s"):
        tarvo.process(GAIN_CHAIN, audio, 48000, hang_timeout=1.0)
    with tarvo.Bridge(GAIN_CHAIN, 48000, hang_timeout=1.0) as bridge:
        with pytest.raises(tarvo.BridgeTimeout):
            bridge.process(audio[:, 3840:4096])
        with pytest.raises(tarvo.BridgeError, match="not open"):
            bridge.process(audio[:, :256])  # that bridge is gone; nothing is half streamed
    assert shared_blocks() == set()
    assert bridges_naming(f"tarvo_py_{os.getpid()}_") == []


@pytest.mark.parametrize("seconds", [1e7, -1.0, float("nan"), 3600.5])
def test_tail_seconds_is_bounded_like_the_tail_option(seconds):
    with pytest.raises(ValueError, match="tail_seconds must be 0 to 3600"):
        tarvo.process({"fx_chain": []}, noise((2, 256)), 48000, tail_seconds=seconds)


def test_ctrl_c_raises_keyboard_interrupt_while_a_bridge_waits():
    # A child interpreter waits on a stuck plug-in (with a hang check far
    # off), first in process(), then in Bridge.process(); each Ctrl-C must
    # end the wait with KeyboardInterrupt, the bridge reaped, the block gone.
    script = f"""
import os, pathlib, sys, time
import numpy as np
import tarvo
audio = np.zeros((2, 4096), dtype=np.float32)
audio[0, 1000] = {HANG_MARKER}
chain = {{"fx_chain": [{{"type": "vst3", "path": {TEST_GAIN!r}}}]}}
prefix = f"tarvo_py_{{os.getpid()}}_"

def clean():
    blocks = [p for p in pathlib.Path("/dev/shm").iterdir() if p.name.startswith(prefix)]
    running = [p for p in pathlib.Path("/proc").iterdir() if p.name.isdigit() and p.name != str(os.getpid())
               and prefix.encode() in (p / "cmdline").read_bytes()]
    return not blocks and not running

for how in ("process", "Bridge"):
    print("waiting", how, flush=True)
    try:
        if how == "process":
            tarvo.process(chain, audio, 48000, hang_timeout=600)
        else:
            with tarvo.Bridge(chain, 48000, hang_timeout=600) as bridge:
                bridge.process(audio)
        print("no interrupt", flush=True)
        sys.exit(1)
    except KeyboardInterrupt:
        print("interrupted", how, "clean" if clean() else "left something", flush=True)
"""
    child = subprocess.Popen([os.sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        for how in ("process", "Bridge"):
            assert child.stdout.readline().strip() == f"waiting {how}"
            # Once its bridge is stuck: the block exists and a bridge names it.
            prefix = f"tarvo_py_{child.pid}_"
            deadline = time.monotonic() + 60
            while not bridges_naming(prefix) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1.0)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            lines.append(child.stdout.readline().strip())
            # Generous: what it must not do is wait out a stop timeout (10 s
            # and more) on a bridge that is stuck.
            assert time.monotonic() - sent < 8.0
        assert lines == ["interrupted process clean", "interrupted Bridge clean"]
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()


def test_a_bridge_is_safe_across_threads():
    audio = noise((2, 256 * 600))
    other = noise((2, 256 * 600), seed=11)
    with tarvo.Bridge({"fx_chain": []}, 48000) as bridge:
        # Two threads on one bridge: each gets its own audio back, whole.
        results = {}
        threads = [threading.Thread(target=lambda key, data: results.__setitem__(key, bridge.process(data)), args=(key, data))
                   for key, data in (("a", audio), ("b", other))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert np.array_equal(results["a"], audio) and np.array_equal(results["b"], other)

        # close() from another thread waits for the process() under way.
        started = threading.Event()
        out = []

        def work():
            started.set()
            out.append(bridge.process(audio))

        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        time.sleep(0.01)
        bridge.close()
        worker.join()
        assert len(out) == 1 and np.array_equal(out[0], audio)
        with pytest.raises(tarvo.BridgeError, match="not open"):
            bridge.process(audio[:, :256])
    assert shared_blocks() == set()


def test_a_bridge_entered_again_reports_only_its_new_bridge(tmp_path):
    job = tmp_path / "gain.json"
    job.write_text(json.dumps(GAIN_CHAIN))
    audio = noise((2, 512))
    audio[0, 100] = CRASH_MARKER
    bridge = tarvo.Bridge(str(job), 48000)
    with pytest.raises(tarvo.BridgeCrashed):
        with bridge:
            bridge.process(audio)
    # The next bridge cannot read its job: its own reason, not the old crash.
    job.unlink()
    with pytest.raises(tarvo.BridgeError) as failed:
        with bridge:
            pass
    assert not isinstance(failed.value, tarvo.BridgeCrashed)
    assert "cannot read job file" in str(failed.value)


def _pass_through(audio):
    return tarvo.process({"fx_chain": []}, audio, 48000)


def test_a_forked_process_starts_bridges_of_its_own():
    # The library forks bridges from one thread of its own, which a forked
    # child (multiprocessing's default on Linux) does not inherit.
    import multiprocessing
    audio = noise((2, 2048))
    assert np.array_equal(_pass_through(audio), audio)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        out = pool.apply_async(_pass_through, (audio,)).get(timeout=120)
    assert np.array_equal(out, audio)


def test_parameters_by_name_and_automation_in_a_job_dict():
    audio = noise((2, 25600))
    half = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 0.5}}]}
    assert np.array_equal(tarvo.process(half, audio, 48000), audio * np.float32(0.5))
    # The test gain moves in steps of 0.01; at 25.6 kHz a 256-frame block is
    # 10 ms, so a ramp of 1 per second lands on a step at every block.
    ramp = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "automation": {"Gain": [[0, 0], [0.5, 0.5]]}}]}
    out = tarvo.process(ramp, audio, 25600, block_size=256)
    gains = np.minimum(np.arange(audio.shape[1]) // 256, 50) / 100.0
    assert np.allclose(out, audio * gains.astype(np.float32), atol=1e-6)


def test_an_unknown_parameter_name_raises_unless_allowed():
    job = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Loudness": 2, "Gain": 0.5}}]}
    audio = noise((2, 4096))
    with pytest.raises(tarvo.PluginLoadError) as unknown:
        tarvo.process(job, audio, 48000)
    assert unknown.value.lines == ['[TarvoEngine] slot 0 parameter "Loudness": no such parameter']
    assert unknown.value.slot == 0
    assert np.array_equal(tarvo.process(job, audio, 48000, allow_missing=True), audio * np.float32(0.5))


def test_scan_and_plugin_info_agree_and_a_crashing_module_is_only_reported(tmp_path):
    cache = str(tmp_path / "cache.json")
    found = tarvo.scan([VST3], cache=cache)
    names = {entry["name"] for entry in found}
    assert {"TarvoTestGain", "TarvoDpfGain"} <= names
    assert all(entry["status"] == "ok" and not entry["cached"] for entry in found)
    info = tarvo.plugin_info(pathlib.Path(TEST_GAIN), cache=cache)
    assert info["cached"] and info["name"] == "TarvoTestGain"
    [scanned] = [entry for entry in found if entry["name"] == "TarvoTestGain"]
    assert {k: v for k, v in info.items() if k != "cached"} == {k: v for k, v in scanned.items() if k != "cached"}
    gain = next(p for p in info["parameters"] if p["name"] == "Gain")
    assert (gain["min"], gain["max"], gain["default"]) == ("0.00", "4.00", "1.00")

    crash = os.path.join(os.environ["TARVO_FAULTY_VST3_DIR"], "CrashOnLoad.vst3")
    with pytest.raises(tarvo.PluginLoadError) as failed:
        tarvo.plugin_info(crash, cache=cache)
    assert failed.value.reason.startswith("crashed while loading")
    assert [e["status"] for e in tarvo.scan(crash, cache=cache)] == ["failed"]
    with pytest.raises(FileNotFoundError):
        tarvo.plugin_info(str(tmp_path / "nothing.vst3"), cache=cache)


@pytest.mark.skipif(not pathlib.Path("/usr/lib/lv2/ZamCompX2.lv2").exists(), reason="zam-plugins")
def test_lv2_plugins_in_process_bridge_render_files_and_plugin_info(tmp_path):
    settings = {"Threshold": -30, "Ratio": 6}
    lv2 = {"fx_chain": [{"type": "lv2", "path": "urn:zamaudio:ZamCompX2", "parameters": settings}]}
    vst3 = {"fx_chain": [{"type": "vst3", "path": "/usr/lib/vst3/ZamCompX2.vst3", "parameters": settings}]}
    audio = noise((2, 24000), level=0.5)
    out = tarvo.process(lv2, audio, 48000)
    assert np.allclose(out, tarvo.process(vst3, audio, 48000), atol=1e-5)
    assert not np.allclose(out, audio, atol=1e-3)
    with pytest.raises(tarvo.PluginLoadError) as missing:
        tarvo.process({"fx_chain": [{"type": "lv2", "path": "urn:nowhere:nothing"}]}, audio, 48000)
    assert (missing.value.slot, missing.value.path) == (0, "urn:nowhere:nothing")
    assert missing.value.lines == ["[TarvoEngine] slot 0 no LV2 plugin (no such plug-in): urn:nowhere:nothing"]

    # Both formats in one chain, in a bridge kept open: the test gain (VST3)
    # at 0.5 behind zam's maximiser (LV2), its 480 samples compensated.
    mixed = {"fx_chain": [{"type": "lv2", "path": "/usr/lib/lv2/ZaMaximX2.lv2"},
                          {"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 0.5}}]}
    with tarvo.Bridge(mixed, 48000) as bridge:
        assert bridge.latencies == [480, 0]
        assert bridge.process(audio[:, :4096]).shape == (2, 4096)

    job = tmp_path / "lv2.json"
    job.write_text(json.dumps(lv2))
    (tmp_path / "in").mkdir()
    with wave.open(str(tmp_path / "in" / "a.wav"), "wb") as wav:
        wav.setnchannels(2)
        wav.setsampwidth(2)
        wav.setframerate(48000)
        wav.writeframes((audio * 32767).astype("<i2").T.tobytes())
    report = tarvo.render_files(job, tmp_path / "in", tmp_path / "out")
    assert (report["rendered"], report["failed"]) == (1, 0)

    info = tarvo.plugin_info("urn:zamaudio:ZaMaximX2")
    assert (info["format"], info["uri"], info["latency"]) == ("LV2", "urn:zamaudio:ZaMaximX2", 480)
    threshold = next(p for p in info["parameters"] if p["name"] == "Threshold")
    assert (threshold["label"], threshold["min"], threshold["max"]) == ("dB", "-30", "0")
    detune = tarvo.plugin_info("http://drobilla.net/plugins/mda/Detune")
    assert {"name": "Out Of Tune", "uri": "http://drobilla.net/plugins/mda/presets#Detune-out-of-tune"} in detune["presets"]


def test_an_lv2_parameter_moves_at_its_frame_while_playing_and_saves_with_the_job():
    dpf_lv2 = str(VST3.parent / "bin" / "TarvoDpfGain.lv2")
    chain = {"fx_chain": [{"type": "lv2", "path": dpf_lv2, "parameters": {"Gain": 2}}]}
    ones = np.ones((2, 128), dtype=np.float32)
    with tarvo.Bridge(chain, 48000, block_size=128) as bridge:
        assert np.all(bridge.process(ones) == 2.0)
        bridge.set_parameter(0, "Gain", 0.25, frame=10)
        out = bridge.process(ones)
        assert np.all(out[:, :10] == 2.0) and np.all(out[:, 10:] == 0.25)
        saved = bridge.save_job()
    assert "parameters" not in saved["fx_chain"][0] and saved["fx_chain"][0]["preset_b64"]
    assert np.all(tarvo.process(saved, ones, 48000) == 0.25)


@pytest.mark.parametrize("calls, expected", [
    # (frame, gain) in the order given; the gain from each frame on
    ([(200, 2.0), (10, 0.0)], [(0, 1.0), (10, 0.0), (200, 2.0)]),
    ([(50, 3.0), (50, 0.5)], [(0, 1.0), (50, 0.5)]),
    ([(255, 2.0), (128, 3.0), (1, 0.5), (128, 0.25)], [(0, 1.0), (1, 0.5), (128, 0.25), (255, 2.0)]),
])
def test_changes_for_one_block_apply_in_frame_order_and_the_later_call_wins(calls, expected):
    ones = np.ones((2, 256), dtype=np.float32)
    with tarvo.Bridge(GAIN_CHAIN, 48000, block_size=256) as bridge:
        for frame, gain in calls:
            bridge.set_parameter(0, "Gain", gain, frame=frame)
        out = bridge.process(ones)[0]
    bounds = [frame for frame, _ in expected] + [256]
    for (start, gain), end in zip(expected, bounds[1:]):
        assert np.all(out[start:end] == gain), f"frames {start}..{end - 1}: {np.unique(out[start:end])}"


def test_parameters_move_at_their_frame_read_back_and_save_with_the_job():
    chain = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 2}},
                          {"type": "vst3", "path": TEST_GAIN, "bypass": True}]}
    ones = np.ones((2, 128), dtype=np.float32)
    with tarvo.Bridge(chain, 48000, block_size=128) as bridge:
        assert bridge.parameter(0, "Gain") == pytest.approx(2.0)
        bridge.set_parameter(0, "Gain", 0.5, frame=10)
        out = bridge.process(ones)
        assert np.all(out[:, :10] == 2.0) and np.all(out[:, 10:] == 0.5)
        assert bridge.parameter(0, "Gain") == pytest.approx(0.5)
        bridge.set_parameter(0, "Gain", "3")
        bridge.process(ones)
        saved = bridge.save_job()
        with pytest.raises(tarvo.BridgeError, match="no such parameter"):
            bridge.set_parameter(0, "Nope", 1)
        with pytest.raises(tarvo.BridgeError, match="no plug-in in that slot"):
            bridge.parameter(1, "Gain")
        with pytest.raises(ValueError, match="frame"):
            bridge.set_parameter(0, "Gain", 1, frame=128)
    first = saved["fx_chain"][0]
    assert "parameters" not in first and first["preset_b64"]
    assert saved["fx_chain"][1]["bypass"] is True
    assert np.all(tarvo.process(saved, ones, 48000) == 3.0)
