"""Parameters through the Python module: set by name and automated in a job,
moved at their frame while a bridge plays (VST3 and LV2), read back, and
saved with the job."""
import warnings

import numpy as np
import pytest

import tarvo

from conftest import TEST_GAIN, VST3
from module_support import GAIN_CHAIN, noise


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


@pytest.mark.parametrize("step", [1, 32])
def test_an_envelope_moves_a_parameter_to_the_frame_it_is_read_at(step):
    audio = noise((2, 2048))
    # A new value at every frame (on the test gain's 0.01 steps), ramps that
    # wrap inside blocks, and a jump that lands mid-block; beside it another
    # parameter of the same plug-in moves at every frame too, so that the
    # changes in flight outgrow one block's worth many times.
    frames = np.arange(audio.shape[1])
    gains = (frames % 400) / 100.0
    gains[700:900] = 3.5
    envelopes = {(0, "Gain"): gains, (0, "Slow state"): frames % 7}
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # not one change heard late
        out = tarvo.process(GAIN_CHAIN, audio, 48000, envelopes=envelopes, envelope_step=step)
    read = gains[(frames // step) * step].astype(np.float32)
    assert np.allclose(out, audio * read, rtol=0, atol=1e-6)


def test_an_envelope_holds_its_last_value_and_names_what_it_cannot_move():
    audio = noise((2, 1024))
    out = tarvo.process(GAIN_CHAIN, audio, 48000, envelopes={(0, "Gain"): np.array([0.5, 2.0])}, envelope_step=1)
    assert np.array_equal(out[:, :1], audio[:, :1] * np.float32(0.5))
    assert np.array_equal(out[:, 1:], audio[:, 1:] * np.float32(2.0))
    with pytest.raises(tarvo.BridgeError, match="the envelope of slot 0's \"Loudness\": no such parameter"):
        tarvo.process(GAIN_CHAIN, audio, 48000, envelopes={(0, "Loudness"): np.ones(1024)})
    with pytest.raises(tarvo.BridgeError, match="the envelope of slot 3's \"Gain\": no plug-in in that slot"):
        tarvo.process(GAIN_CHAIN, audio, 48000, envelopes={(3, "Gain"): np.ones(1024)})
    with pytest.raises(ValueError, match="1-D array"):
        tarvo.process(GAIN_CHAIN, audio, 48000, envelopes={(0, "Gain"): np.ones((2, 1024))})
    with pytest.raises(ValueError, match="envelope_step"):
        tarvo.process(GAIN_CHAIN, audio, 48000, envelopes={(0, "Gain"): np.ones(1024)}, envelope_step=0)
