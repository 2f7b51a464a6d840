"""tarvo.edit under a virtual X server (Xvfb), its windows driven with xdotool: the real tarvo_edit, the real
plug-ins, the real bridge for what the edited job plays."""
import re
import subprocess
import threading
import time

import numpy as np
import pytest

import tarvo

from conftest import TEST_GAIN


@pytest.fixture
def display(monkeypatch):
    """Xvfb on a free display from :99 up, DISPLAY set to it for the test.

    Never :0: a JUCE plug-in with DISPLAY unset opens ":0.0" on its own, so the bridges of tests running beside
    this one would join a server there, and Xlib ends a process whose server goes away."""
    for number in range(99, 299):
        server = subprocess.Popen(["Xvfb", f":{number}", "-displayfd", "1", "-screen", "0", "1280x800x24",
                                   "-nolisten", "tcp"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if server.stdout.readline().decode().strip():  # written once it accepts clients
            break
        server.stdout.close()  # another server holds that number: the next one
        server.wait()
    else:
        pytest.fail("Xvfb did not start")
    try:
        monkeypatch.setenv("DISPLAY", f":{number}")
        yield f":{number}"
    finally:
        server.kill()
        server.wait()


def xdotool(*arguments):
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True, timeout=30)


def window(title, edit_done=None, within=60.0):
    """The id of the window whose title holds `title`, once it shows at the test gain's editor's width.
    `edit_done` (the background call's result) says why when tarvo.edit ended without one."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        for identity in xdotool("search", "--onlyvisible", "--name", re.escape(title)).stdout.split():
            if "WIDTH=400" in xdotool("getwindowgeometry", "--shell", identity).stdout:
                return identity
        time.sleep(0.05)
    if edit_done is not None and edit_done.finished():
        edit_done()  # raises tarvo.edit's own error, if it had one
    pytest.fail(f"no window {title!r} (tarvo.edit {'returned' if edit_done and edit_done.finished() else 'still runs'})")


def click(identity, x, y):
    xdotool("windowraise", identity)
    assert xdotool("mousemove", "--sync", "--window", identity, str(x), str(y), "click", "1").returncode == 0


def in_background(call):
    """Runs `call` on a thread; the returned function joins it and gives its result (or raises its error)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as error:  # handed to the test's own thread
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()

    def result():
        thread.join(120)
        assert not thread.is_alive(), "tarvo.edit did not return"
        if "error" in outcome:
            raise outcome["error"]
        return outcome["value"]
    result.finished = lambda: not thread.is_alive()
    return result


def test_a_moved_slider_comes_back_in_the_job_and_plays(display):
    job = {"sample_rate": 48000, "fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 1}}]}
    result = in_background(lambda: tarvo.edit(job))
    identity = window("TarvoTestGain - job.json (slot 0)", result)
    click(identity, 300, 60)   # three quarters along the gain slider (0..4)
    click(identity, 324, 140)  # "Save and close"
    edited = result()
    entry = edited["fx_chain"][0]
    assert entry["preset_b64"] and "parameters" not in entry
    assert edited["sample_rate"] == 48000 and entry["path"] == TEST_GAIN
    assert job["fx_chain"][0]["parameters"] == {"Gain": 1}  # the caller's dict is left alone
    audio = np.random.default_rng(3).uniform(-0.1, 0.1, (2, 4800)).astype(np.float32)
    gain = float(np.sum(tarvo.process(edited, audio, 48000) * audio) / np.sum(audio * audio))
    assert 2.5 < gain < 3.5


def test_cancel_gives_the_job_back_unchanged(display):
    job = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 2}}], "mine": [1, 2]}
    result = in_background(lambda: tarvo.edit(job, slot=0))
    identity = window("TarvoTestGain - job.json (slot 0)", result)
    click(identity, 300, 60)
    click(identity, 400 - 6 - 140 - 8 - 50, 140)  # "Cancel"
    assert result() == job


def test_an_editor_that_crashes_raises_and_says_so(display, monkeypatch):
    monkeypatch.setenv("TARVO_TEST_GAIN_EDITOR", "crash")
    with pytest.raises(tarvo.EditorError, match=r"editor crashed \(signal 11\).*is unchanged"):
        tarvo.edit({"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]})


def test_a_window_saved_before_the_editor_crashed_is_handed_back_on_the_error(display, monkeypatch):
    monkeypatch.setenv("TARVO_TEST_GAIN_EDITOR", "crash-on-close")
    job = {"fx_chain": [{"type": "vst3", "path": TEST_GAIN, "parameters": {"Gain": 1}}]}
    result = in_background(lambda: tarvo.edit(job))
    identity = window("TarvoTestGain - job.json (slot 0)", result)
    click(identity, 300, 60)   # three quarters along the gain slider (0..4)
    click(identity, 324, 140)  # "Save and close": the state is taken, then the editor crashes as it goes
    with pytest.raises(tarvo.EditorError, match=r"editor crashed \(signal 11\)") as raised:
        result()
    assert list(raised.value.states) == [0]
    entry = raised.value.job["fx_chain"][0]
    assert entry["preset_b64"] == raised.value.states[0] and "parameters" not in entry
    audio = np.random.default_rng(3).uniform(-0.1, 0.1, (2, 4800)).astype(np.float32)
    gain = float(np.sum(tarvo.process(raised.value.job, audio, 48000) * audio) / np.sum(audio * audio))
    assert 2.5 < gain < 3.5


def test_without_a_display_it_raises(monkeypatch):
    monkeypatch.delenv("DISPLAY", raising=False)
    with pytest.raises(tarvo.EditorError, match="no display: DISPLAY is not set"):
        tarvo.edit({"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]})
    # A part of a second is a whole one for tarvo_edit, not the 0 it refuses:
    # the run goes as far as the missing display.
    with pytest.raises(tarvo.EditorError, match="no display: DISPLAY is not set"):
        tarvo.edit({"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]}, timeout=0.5)
    for refused in (0, -1, 3601):
        with pytest.raises(ValueError, match="timeout takes seconds"):
            tarvo.edit({"fx_chain": [{"type": "vst3", "path": TEST_GAIN}]}, timeout=refused)
