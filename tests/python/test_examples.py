"""The Python examples run as a user runs them: each script in a folder of
its own, with the module this build made, checked by what it prints and its
exit code."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from conftest import read_float_wav

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "python"

CASES = [
    ("render_folder.py", ["tone_220.wav: rendered", "tone_440.wav: rendered", "second run: skipped"]),
    ("move_parameter.py", ["Makeup is now 12.0", "saved move_parameter_saved.json"]),
    ("dask_batch.py", ["tone_110.wav: rendered on tcp://", "tone_440.wav: rendered on tcp://"]),
    ("midi_dataset.py", ["jx10_000.wav: VCF Freq", "jx10_007.wav: VCF Freq"]),
    ("midi_variations.py", ["first run: jx10_000.wav: rendered, {\"VCF Freq\": ", "first run: jx10_007.wav: rendered",
                            "second run: jx10_000.wav: skipped", "second run: jx10_007.wav: skipped"]),
]


@pytest.mark.parametrize("script,expected", CASES, ids=[case[0] for case in CASES])
def test_example_runs_as_written(tmp_path, script, expected):
    run = subprocess.run([sys.executable, str(EXAMPLES / script)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=600, env={**os.environ, "HOME": str(tmp_path)})
    assert run.returncode == 0, run.stdout + run.stderr
    for line in expected:
        assert line in run.stdout, run.stdout + run.stderr
    if script == "move_parameter.py":
        saved = json.loads((tmp_path / "move_parameter_saved.json").read_text())
        assert saved["fx_chain"][0]["preset_b64"]
    if script == "midi_dataset.py":
        labels = (tmp_path / "midi_dataset" / "labels.csv").read_text().splitlines()
        assert len(labels) == 9 and labels[0] == "file,VCF Freq,VCF Reso,peak"
        assert all(float(line.split(",")[3]) > 0.01 for line in labels[1:]), "every variation makes sound"
    if script == "midi_variations.py":
        outputs = sorted((tmp_path / "midi_variations").glob("jx10_*.wav"))
        assert len(outputs) == 8
        peaks = [float(np.max(np.abs(read_float_wav(path)))) for path in outputs]
        assert all(peak > 0.01 for peak in peaks), "every variation makes sound"
        assert len(set(peaks)) > 1, "the parameters differ from file to file, and so does the sound"
