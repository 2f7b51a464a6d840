"""pip's install of the package `tarvo`, as a user makes it: `pip install --no-build-isolation SOURCE` into a fresh
virtual environment (with the system's site packages: numpy from Debian), then the package at work from a
folder outside the source with a clean environment (no PYTHONPATH, no TARVO_* variables): tarvo.process through
the zam chain, tarvo.scan, and the console script tarvo-render; every program the package runs is its own, and
tarvo_render --scheduler finds the environment's Python. Then `pip wheel`, the first environment (the one the
wheel was built in) removed, and the wheel installed into a second environment, as on another machine with the
same Python, and used there. Last, an sdist (MANIFEST.in) holds what a build of it needs.

    check_pip.py SOURCE BUILD_TREE [WINDOWS_BUILD]
The venvs and pip's build folder live in a temporary folder of their own, away from the source and BUILD_TREE.
BUILD_TREE is the project's own build folder, which the installed package must not need. With WINDOWS_BUILD (a
Windows build's folder, run under Wine in its prefix: WINEPREFIX) the package carries the Windows programs too,
and a Windows plug-in plays through them with bridge="wine"."""
import atexit
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

source, build_tree = (pathlib.Path(argument).resolve() for argument in sys.argv[1:3])
windows = pathlib.Path(sys.argv[3]).resolve() if len(sys.argv) > 3 else None
work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo_pip_"))
atexit.register(shutil.rmtree, work, True)
away = work / "elsewhere"
away.mkdir()
# The README's mastering chain (ZamCompX2 and ZaMaximX2 with presets that compress and limit).
shutil.copy(source / "examples" / "master.json", away / "master.json")

# The environment of a user's shell: nothing of the project's.
clean = {name: value for name, value in os.environ.items()
         if not name.startswith(("TARVO_", "PYTHON")) and name != "VIRTUAL_ENV"}


def run(*command, cwd=away, env=None, check=True):
    done = subprocess.run([str(part) for part in command], cwd=cwd, env=env or clean, capture_output=True, text=True)
    if check and done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}")
    return done


def venv(name):
    folder = work / name
    run("/usr/bin/python3", "-m", "venv", "--system-site-packages", folder)
    return folder / "bin"


# A user's build folder of pip's, kept between the two builds below.
build_env = dict(clean, TARVO_PIP_BUILD_DIR=str(work / "pip-build"))
if windows:
    build_env["TARVO_WINDOWS_BUILD_DIR"] = str(windows)
first = venv("first")
run(first / "pip", "install", "--no-build-isolation", "--no-index", source, cwd=source, env=build_env)

USE = r"""
import json, sys
import numpy as np
import tarvo
chain = json.load(open("master.json"))
audio = np.random.default_rng(5).uniform(-0.9, 0.9, (2, 48000)).astype(np.float32)
out = tarvo.process(chain, audio, 48000)
scanned = tarvo.scan(["/usr/lib/vst3/ZamCompX2.vst3"])
print(json.dumps({"module": tarvo.__file__, "path": sys.path, "edit": tarvo._native.edit_program(),
                  "places": tarvo._native._program_places(),
                  "shape": list(out.shape), "changed": float(np.max(np.abs(out - audio))),
                  "finite": bool(np.all(np.isfinite(out))), "scanned": [entry["name"] for entry in scanned]}))
"""


# The Windows build of the DPF test gain, through the Windows bridge the package carries.
WINE_USE = r"""
import sys
import numpy as np
import tarvo
job = {"fx_chain": [{"type": "vst3", "path": sys.argv[1], "parameters": {"Gain": 1.5}}]}
audio = np.random.default_rng(5).uniform(-0.3, 0.3, (2, 4800)).astype(np.float32)
out = tarvo.process(job, audio, 48000, bridge="wine")
print("1.5 x" if np.array_equal(out, np.float32(1.5) * audio) else "not 1.5 x")
"""


def check(bin_folder, what):
    facts = json.loads(run(bin_folder / "python", "-c", USE).stdout)
    package = str(bin_folder.parent)
    assert facts["module"].startswith(package), (what, facts["module"])
    assert facts["edit"].startswith(package), (what, facts["edit"])
    for name, place in facts["places"].items():
        assert place is None if name == "windows" and not windows else place.startswith(package), (what, name, place)
    assert not any(str(source) in entry or str(build_tree) in entry for entry in facts["path"]), (what, facts["path"])
    assert facts["shape"] == [2, 48000] and facts["finite"] and facts["changed"] > 0.01, (what, facts)
    assert facts["scanned"] == ["ZamCompX2"], (what, facts["scanned"])
    if windows:
        carried = bin_folder.parent / "lib" / f"python{sys.version_info.major}.{sys.version_info.minor}" / \
            "site-packages" / "tarvo" / "lib" / "tarvo" / "windows"
        assert (carried / "tarvo_bridge.exe").is_file() and (carried / "tarvo_wine_launcher.exe").is_file(), \
            (what, carried)
        wine = run(bin_folder / "python", "-c", WINE_USE, str(windows / "vst3" / "TarvoDpfGain.vst3"))
        assert wine.stdout.strip() == "1.5 x", (what, wine.stdout, wine.stderr)
    usage = run(bin_folder / "tarvo-render", "--help")
    assert usage.stdout.startswith("usage: tarvo_render JOB.json"), (what, usage.stdout)
    # The package's own tarvo_render, run as it stands (no console script to
    # hand it a Python): it finds the environment's Python and package.
    programs = pathlib.Path(facts["places"]["tarvo_render"]).parent
    batch = run(programs / "tarvo_render", "master.json", "master.json", "--out-dir", work / "out", "--scheduler",
                "nowhere://here", check=False)
    assert "cannot reach the scheduler nowhere://here" in batch.stderr and batch.returncode == 3, \
        (what, batch.returncode, batch.stderr)
    # Nothing in the package points back at the source or the build tree.
    for file in (bin_folder.parent / "lib").rglob("tarvo/**/*"):
        if file.is_file() and file.suffix != ".pyc":
            data = file.read_bytes()
            assert str(build_tree).encode() not in data, (what, file)
    print(f"{what}: tarvo.process through the zam chain, tarvo.scan and tarvo-render --help from {package}")


check(first, "pip install")

wheels = work / "wheels"
run(first / "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps", "-w", wheels, source, cwd=source,
    env=build_env)
wheel = next(wheels.glob("tarvo-*.whl"))
shutil.rmtree(work / "first")  # the environment the wheel was built with is gone on another machine
second = venv("second")
run(second / "pip", "install", "--no-index", wheel)
check(second, f"the wheel {wheel.name}")

# An sdist: what MANIFEST.in puts in it configures as a build of the package.
sdists = work / "sdist"
run("/usr/bin/python3", source / "setup.py", "-q", "sdist", "--dist-dir", sdists, cwd=source, env=build_env)
sdist = next(sdists.glob("tarvo-*.tar.gz"))
shutil.unpack_archive(sdist, work / "unpacked")
unpacked = next((work / "unpacked").glob("tarvo-*"))
run("cmake", "-S", unpacked, "-B", work / "sdist-build", "-G", "Ninja", "-DTARVO_BUILD_TESTS=OFF",
    "-DTARVO_PYTHON_PACKAGE=ON", f"-DPython3_EXECUTABLE={sys.executable}")
print(f"the sdist {sdist.name} configures as a build")
