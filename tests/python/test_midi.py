"""MIDI from Python to an instrument in the real bridge: events as a list or
a MIDI file into tarvo.process, with or without audio, and send_midi on a
Bridge; each note heard from its frame."""
import os
import re
import shutil
import struct
import subprocess

import numpy as np
import pytest
import tarvo

from conftest import TEST_SYNTH, read_float_wav

SYNTH = {"fx_chain": [{"type": "vst3", "path": TEST_SYNTH}]}


def held(out, frame, note, since):
    """The synth's output at `frame` says `note` is held since frame `since`."""
    return out[0, frame] == np.float32(note / 128) and out[1, frame] == frame - since + 1


def test_events_as_a_list_with_no_audio_last_until_the_song_and_its_tail():
    events = [(0.0, bytes([0x90, 60, 100])), (0.25, [0x90, 64, 90]), (0.5, bytearray([0x80, 64, 0]))]
    out = tarvo.process(SYNTH, None, 48000, midi=events)
    assert out.shape == (2, 24000 + 96000), "0.5 s of song and the 2 s tail"
    assert held(out, 0, 60, 0) and held(out, 11999, 60, 0)
    assert held(out, 12000, 64, 12000) and held(out, 23999, 64, 12000)
    assert out[0, 24000] == 0 and out[1, 24000] == 0

    shorter = tarvo.process(SYNTH, None, 48000, midi=events, tail_seconds=0.1)
    assert shorter.shape == (2, 24000 + 4800)
    fixed = tarvo.process(SYNTH, None, 48000, midi=events, duration=0.3)
    assert fixed.shape == (2, 14400)


def test_a_midi_file_beside_audio_keeps_the_audio_length(tmp_path):
    # Format 0, 96 ticks a quarter at 120 bpm: note 62 from tick 96 (0.5 s).
    body = bytes([0x60, 0x90, 62, 100, 0x00, 0xff, 0x2f, 0x00])
    song = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(body)) + body
    (tmp_path / "song.mid").write_bytes(song)
    audio = np.full((2, 48000), 0.3, dtype=np.float32)
    out = tarvo.process(SYNTH, audio, 48000, midi=tmp_path / "song.mid")
    assert out.shape == audio.shape
    assert out[0, 23999] == 0, "the input is not heard through an instrument"
    assert held(out, 24000, 62, 24000) and held(out, 47999, 62, 24000)


def test_an_instruments_preset_and_parameters_apply_as_an_effects_do():
    preset = subprocess.run([os.environ["TARVO_PRESET"], TEST_SYNTH, "Level=0.25"], check=True, capture_output=True,
                            text=True).stdout.strip()
    events = [(0.0, [0x90, 64, 100])]
    by_preset = tarvo.process({"fx_chain": [{"type": "vst3", "path": TEST_SYNTH, "preset_b64": preset}]},
                              None, 48000, midi=events, duration=0.1)
    by_name = tarvo.process({"fx_chain": [{"type": "vst3", "path": TEST_SYNTH, "parameters": {"Level": 0.5}}]},
                            None, 48000, midi=events, duration=0.1)
    assert by_preset[0, 100] == np.float32(0.25 * 64 / 128)
    assert by_name[0, 100] == np.float32(0.5 * 64 / 128)


def test_render_files_takes_midi_files(tmp_path):
    body = bytes([0x00, 0x90, 65, 100, 0x60, 0x80, 65, 0, 0x00, 0xff, 0x2f, 0x00])
    song = b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", len(body)) + body
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "phrase.mid").write_bytes(song)
    report = tarvo.render_files(SYNTH, [str(tmp_path / "in")], str(tmp_path / "out"))
    assert [entry["status"] for entry in report["files"]] == ["rendered"]
    assert (tmp_path / "out" / "phrase.wav").is_file()


def test_send_midi_is_heard_from_its_frame_of_the_next_process():
    with tarvo.Bridge(SYNTH, 48000, block_size=128) as bridge:
        bridge.send_midi(bytes([0x90, 67, 100]), frame=10)
        bridge.send_midi([0x90, 69, 100], frame=300)  # in the third block of the call
        out = bridge.process(np.zeros((2, 512), dtype=np.float32))
        assert out[0, 9] == 0
        assert held(out, 10, 67, 10) and held(out, 299, 67, 10)
        assert held(out, 300, 69, 300) and held(out, 511, 69, 300)
        nothing = bridge.process(np.zeros((2, 128), dtype=np.float32))
        assert nothing[0, 0] == np.float32(69 / 128), "still held"


@pytest.mark.parametrize("bad", [bytes([0xf0, 0x7e, 0x7f]), [0x90, 200, 100], [0x90, 60], bytes([0x90, 60, 100, 1]), [0x40, 1, 2]])
def test_what_is_no_channel_message_is_a_value_error(bad):
    with pytest.raises(ValueError):
        tarvo.process(SYNTH, None, 48000, midi=[(0.0, bad)])
    with tarvo.Bridge(SYNTH, 48000) as bridge, pytest.raises(ValueError):
        bridge.send_midi(bad)


def test_process_needs_audio_or_midi():
    with pytest.raises(ValueError, match="audio, midi or both"):
        tarvo.process(SYNTH, None, 48000)
    with pytest.raises(ValueError):
        tarvo.process(SYNTH, None, 48000, midi="/nonexistent/song.mid")


def song_of(*notes, ticks=96):
    """A format 0 file at 120 bpm (96 ticks a quarter): each (delta ticks,
    status, note, velocity) in turn."""
    body = b"".join(struct.pack(">B", delta) + bytes([status, note, velocity]) for delta, status, note, velocity in notes)
    body += bytes([0x00, 0xff, 0x2f, 0x00])
    return b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks) + b"MTrk" + struct.pack(">I", len(body)) + body


def test_a_data_set_of_variations_renders_each_resumes_and_renders_again_what_changed(tmp_path):
    (tmp_path / "phrase.mid").write_bytes(song_of((0, 0x90, 64, 100), (96, 0x80, 64, 0)))
    levels = {"level_%03d.wav" % round(level * 100): level for level in (0.25, 0.5, 1.0)}
    variations = {name: {"parameters": {0: {"Level": level}}} for name, level in levels.items()}
    report_path = tmp_path / "report.json"
    first = tarvo.render_files(SYNTH, tmp_path / "phrase.mid", tmp_path / "out", variations=variations,
                               report=report_path)
    assert sorted(name for name in os.listdir(tmp_path / "out") if not name.startswith(".")) == sorted(levels)
    assert len(os.listdir(tmp_path / "out" / ".tarvo-jobs")) == 3, "a job file for each variation"
    assert [entry["status"] for entry in first["files"]] == ["rendered"] * 3
    for entry in first["files"]:
        level = levels[os.path.basename(entry["output"])]
        assert entry["parameters"] == {"0": {"Level": level}}
        out = read_float_wav(entry["output"])
        assert out[0, 100] == np.float32(level * 64 / 128) and out[1, 100] == 101
        assert out.shape[1] == 22050 + 88200, "the note's half second and the 2 s tail, at 44.1 kHz"

    again = tarvo.render_files(SYNTH, tmp_path / "phrase.mid", tmp_path / "out", variations=variations,
                               report=report_path)
    assert [entry["status"] for entry in again["files"]] == ["skipped"] * 3

    # One variation's parameters change, another's input is now a copy (of
    # the same size and time, so only its path tells): both render again.
    shutil.copy2(tmp_path / "phrase.mid", tmp_path / "copy.mid")
    variations["level_050.wav"] = {"parameters": {0: {"Level": 0.75}}}
    variations["level_100.wav"] = dict(variations["level_100.wav"], input=str(tmp_path / "copy.mid"))
    changed = tarvo.render_files(SYNTH, tmp_path / "phrase.mid", tmp_path / "out", variations=variations,
                                 report=report_path)
    assert {os.path.basename(entry["output"]): entry["status"] for entry in changed["files"]} == {
        "level_025.wav": "skipped", "level_050.wav": "rendered", "level_100.wav": "rendered"}
    assert read_float_wav(tmp_path / "out" / "level_050.wav")[0, 100] == np.float32(0.75 * 64 / 128)


def test_a_plain_run_never_takes_a_variation_for_its_own_render(tmp_path):
    (tmp_path / "phrase.mid").write_bytes(song_of((0, 0x90, 64, 100)))
    report = tmp_path / "report.json"
    quiet = {"phrase.wav": {"parameters": {0: {"Level": 0.25}}}}  # the planned output's own name
    tarvo.render_files(SYNTH, tmp_path / "phrase.mid", tmp_path / "out", variations=quiet, report=report)
    plain = tarvo.render_files(SYNTH, tmp_path / "phrase.mid", tmp_path / "out", report=report)
    assert [entry["status"] for entry in plain["files"]] == ["rendered"]
    assert read_float_wav(tmp_path / "out" / "phrase.wav")[0, 10] == np.float32(64 / 128)


def test_variations_from_a_callable_for_each_input(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "low.mid").write_bytes(song_of((0, 0x90, 40, 100)))
    (tmp_path / "in" / "high.mid").write_bytes(song_of((0, 0x90, 80, 100)))

    def two_levels(input_path):
        if os.path.basename(input_path) == "low.mid":
            return None  # as planned: low.wav, with the job's own settings
        return {"high_soft.wav": {"parameters": {"0": {"Level": 0.5}}}, "high_loud.wav": {"parameters": {"0": {}}}}
    report = tarvo.render_files(SYNTH, tmp_path / "in", tmp_path / "out", variations=two_levels)
    assert sorted(os.path.basename(entry["output"]) for entry in report["files"]) == [
        "high_loud.wav", "high_soft.wav", "low.wav"]
    assert read_float_wav(tmp_path / "out" / "low.wav")[0, 10] == np.float32(40 / 128)
    assert read_float_wav(tmp_path / "out" / "high_soft.wav")[0, 10] == np.float32(0.5 * 80 / 128)
    assert read_float_wav(tmp_path / "out" / "high_loud.wav")[0, 10] == np.float32(80 / 128)


@pytest.mark.parametrize("variations, said", [
    ({"../outside.wav": {"parameters": {}}}, "relative name inside out_dir"),
    ({"/tmp/absolute.wav": {"parameters": {}}}, "relative name inside out_dir"),
    ({".hidden.wav": {"parameters": {}}}, "relative name inside out_dir"),
    ({"a.wav": {"parameters": {5: {"Level": 1}}}}, "slot 5, which the job's chain does not have"),
    ({"a.wav": {"parameters": {"Level": 1}}}, "parameters are {slot number: {name: value}}"),
    ({"a.wav": {"Level": 1}}, "an optional \"input\""),
    ({"a.wav": {"parameters": {}}, "b.wav": {"parameters": {}}}, "say its \"input\""),
    ({"C:outside.wav": {"parameters": {}}}, "relative name inside out_dir"),
    ({"link/x.wav": {"parameters": {}}}, "leads outside out_dir"),
    ({"in.mid": {"parameters": {}, "input": "IN"}}, "would write over"),
])
def test_variations_that_cannot_be_rendered_are_refused_before_any_render(tmp_path, variations, said):
    (tmp_path / "in").mkdir()
    for name in ("one.mid", "two.mid"):
        (tmp_path / "in" / name).write_bytes(song_of((0, 0x90, 60, 100)))
    inputs = tmp_path / "in" if "say its" in said else tmp_path / "in" / "one.mid"
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "link").symlink_to(tmp_path / "in")
    (tmp_path / "out" / "in.mid").write_bytes(song_of((0, 0x90, 60, 100)))
    for settings in variations.values():
        if settings.get("input") == "IN":
            settings["input"] = str(tmp_path / "out" / "in.mid")
    with pytest.raises(ValueError, match=re.escape(said)):
        tarvo.render_files(SYNTH, inputs, tmp_path / "out", variations=variations)
    assert not any(name.endswith(".wav") for name in os.listdir(tmp_path / "out"))
