"""tarvo.scan and tarvo.plugin_info (a module that crashes as it loads only
reported), and LV2 plug-ins through every way in: process, Bridge,
render_files and plugin_info."""
import json
import os
import pathlib
import wave

import numpy as np
import pytest

import tarvo

from conftest import TEST_GAIN, VST3
from module_support import noise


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
