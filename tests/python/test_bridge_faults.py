"""Faults in the plug-ins behind the Python module, raised as its errors: a
crash, a plug-in that hangs while loading or in its callback, a missing
plug-in, Ctrl-C while a bridge waits, and a bridge entered again after one."""
import json
import os
import signal
import subprocess
import time

import numpy as np
import pytest

import tarvo

from conftest import CRASH_MARKER, HANG_MARKER, TEST_GAIN
from module_support import GAIN_CHAIN, bridges_naming, noise, shared_blocks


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

def names_block(process):
    try:
        return prefix.encode() in (process / "cmdline").read_bytes()
    except OSError:  # it ended while the others were looked at
        return False

def clean():
    blocks = [p for p in pathlib.Path("/dev/shm").iterdir() if p.name.startswith(prefix)]
    running = [p for p in pathlib.Path("/proc").iterdir() if p.name.isdigit() and p.name != str(os.getpid())
               and names_block(p)]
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
