"""The Python module with the Windows bridge under Wine (run after the
Windows build, in its Wine prefix)."""
import os

import numpy as np
import pytest

import tarvo

WINDOWS_BUILD = os.environ["TARVO_WINDOWS_BUILD_DIR"]
LINUX_VST3 = os.environ["TARVO_TEST_VST3_DIR"]


def gain_job(vst3_dir, name, gain):
    return {"sample_rate": 48000,
            "fx_chain": [{"type": "vst3", "path": f"{vst3_dir}/{name}.vst3", "parameters": {"Gain": gain}}]}


@pytest.fixture
def noise():
    return np.random.default_rng(7).uniform(-0.3, 0.3, (2, 48000 + 123)).astype(np.float32)


@pytest.mark.parametrize("name,gain", [("TarvoTestGain", 0.5), ("TarvoDpfGain", 1.5)])
def test_process_through_the_windows_plugin_gives_what_linux_gives(noise, name, gain):
    linux = tarvo.process(gain_job(LINUX_VST3, name, gain), noise, 48000)
    windows = tarvo.process(gain_job(f"{WINDOWS_BUILD}/vst3", name, gain), noise, 48000, bridge="wine")
    assert windows.shape == noise.shape
    np.testing.assert_array_equal(windows, linux)
    np.testing.assert_array_equal(windows, np.float32(gain) * noise)


def test_a_windows_only_chain_takes_the_windows_bridge_by_itself(noise):
    out = tarvo.process(gain_job(f"{WINDOWS_BUILD}/vst3", "TarvoDpfGain", 1.5), noise, 48000)
    np.testing.assert_array_equal(out, np.float32(1.5) * noise)


def test_a_crash_in_the_windows_plugin_raises_with_its_crash_line(noise):
    noise[0, 1000] = 12345.0  # the JUCE test gain's crash marker
    with pytest.raises(tarvo.BridgeCrashed) as raised:
        tarvo.process(gain_job(f"{WINDOWS_BUILD}/vst3", "TarvoTestGain", 1.0), noise, 48000, bridge="wine")
    assert raised.value.crash_line.startswith("[CRASH] tarvo_bridge exception code=0xc0000005")
    assert raised.value.code == 0xC0000005


def test_parameters_move_in_the_windows_bridge_at_their_frame():
    job = gain_job(f"{WINDOWS_BUILD}/vst3", "TarvoDpfGain", 0.5)
    ones = np.ones((2, 128), dtype=np.float32)
    with tarvo.Bridge(job, 48000, block_size=128, bridge="wine") as bridge:
        bridge.set_parameter(0, "Gain", 1.5, frame=50)
        out = bridge.process(ones)
        assert np.all(out[:, :50] == 0.5) and np.all(out[:, 50:] == 1.5)
        assert bridge.parameter(0, "Gain") == pytest.approx(1.5)
        saved = bridge.save_job()
    assert "parameters" not in saved["fx_chain"][0]
    np.testing.assert_array_equal(tarvo.process(saved, ones, 48000, bridge="wine"), 1.5 * ones)


def test_a_windows_instrument_plays_notes_at_their_frames_as_the_linux_one_does():
    events = [(0.0, [0x90, 60, 100]), (0.25, [0x90, 67, 100]), (0.5, [0x80, 67, 0])]
    linux = tarvo.process({"fx_chain": [{"type": "vst3", "path": f"{LINUX_VST3}/TarvoDpfSynth.vst3"}]},
                          None, 48000, midi=events)
    windows = tarvo.process({"fx_chain": [{"type": "vst3", "path": f"{WINDOWS_BUILD}/vst3/TarvoDpfSynth.vst3"}]},
                            None, 48000, midi=events, bridge="wine")
    assert windows.shape == (2, 24000 + 96000)
    np.testing.assert_array_equal(windows, linux)
    assert windows[0, 12000] == np.float32(67 / 128) and windows[1, 12000] == 1
