"""An install finds its own programs, wherever it was put, with the build tree out of reach: the tree installed
into a temporary prefix (not the configured one), and the Debian package unpacked into a folder. In each, the
Python module finds tarvo_bridge, tarvo_render, tarvo_scan and tarvo_edit (and the Windows programs, where it
has them) inside that install and nowhere else; then, with the build tree hidden under an empty tmpfs (a mount
namespace of the test's own, where the system allows one), tarvo.process runs a chain, the installed
tarvo_render renders a file, its --scheduler finds Python and the installed package, and the installed
tarvo_wrap makes a bundle of that install's bridge and wrapper library that lv2apply plays.

    check_install_places.py BUILD_DIR PYTHON_DIR
PYTHON_DIR is where the module goes under a prefix (TARVO_PYTHON_INSTALL_DIR)."""
import atexit
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import wave

build, python_dir = pathlib.Path(sys.argv[1]).resolve(), sys.argv[2]
work = pathlib.Path(tempfile.mkdtemp(prefix="tarvo_install_"))
atexit.register(shutil.rmtree, work, True)
clean = {name: value for name, value in os.environ.items() if not name.startswith(("TARVO_", "PYTHON"))}


def run(*command, env=None, check=True):
    done = subprocess.run([str(part) for part in command], env=env or clean, capture_output=True, text=True,
                          cwd=work)
    if check and done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(map(str, command))}\n{done.stdout}\n{done.stderr}")
    return done


# A second of silence, and a chain of no plug-in.
with wave.open(str(work / "in.wav"), "wb") as file:
    file.setnchannels(2)
    file.setsampwidth(2)
    file.setframerate(48000)
    file.writeframes(bytes(4 * 48000))
(work / "job.json").write_text('{"fx_chain": []}\n')

USE = r"""
import json, sys
import numpy as np
import tarvo
out = tarvo.process({"fx_chain": []}, np.ones((2, 4800), dtype=np.float32), 48000)
print(json.dumps({"places": tarvo._native._program_places(), "same": bool(np.all(out == 1.0))}))
"""

# Where each install's steps run: in a mount namespace of their own with the build tree hidden, where the
# system lets this test make one (as root, unshare), else as they are (the places are checked either way).
hide = ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount -t tmpfs none "$0" && exec "$@"', build]
hidden = run(*hide, "test", "!", "-e", build / "CMakeCache.txt", check=False).returncode == 0
if not hidden:
    print("no mount namespace here: the build tree stays in reach, and only where things are found is checked")


def check(root, what):
    env = dict(clean, PYTHONPATH=str(root / python_dir))
    prefix = (hide if hidden else [])
    facts = json.loads(run(*prefix, "/usr/bin/python3", "-c", USE, env=env).stdout)
    for name, place in facts["places"].items():
        assert (place is None and name == "windows") or (place and place.startswith(str(root))), (what, name, place)
    assert facts["same"], (what, facts)
    rendered = run(*prefix, root / "bin" / "tarvo_render", "job.json", "in.wav", "out.wav", env=env)
    assert (work / "out.wav").is_file(), (what, rendered.stderr)
    # Started by its bare name from the PATH, as an installed program is, it
    # still finds the bridge beside itself (not in the working folder).
    (work / "out.wav").unlink()
    on_path = dict(env, PATH=f"{root / 'bin'}:{clean.get('PATH', '/usr/bin:/bin')}")
    rendered = run(*prefix, "tarvo_render", "job.json", "in.wav", "out.wav", env=on_path)
    assert (work / "out.wav").is_file(), (what, rendered.stderr)
    batch = run(*prefix, root / "bin" / "tarvo_render", "job.json", "in.wav", "--out-dir", "batch", "--scheduler",
                "nowhere://here", env=clean, check=False)
    assert batch.returncode == 3 and "cannot reach the scheduler nowhere://here" in batch.stderr, \
        (what, batch.returncode, batch.stderr)
    # tarvo_wrap makes a bundle that runs this install's bridge through this
    # install's wrapper library, and a host plays it (Debian's zam plug-in).
    zam = pathlib.Path("/usr/lib/vst3/ZamCompX2.vst3")
    if zam.exists():
        lv2 = work / f"lv2-{root.name}"
        made = run(*prefix, root / "bin" / "tarvo_wrap", zam, "--dir", lv2, env=env)
        bundle = lv2 / "tarvo-zamcompx2.lv2"
        library = os.path.realpath(bundle / "tarvo_wrap.so")
        assert library.startswith(str(root)), (what, library)
        bridge = json.loads((bundle / "wrap.json").read_text())["bridge"]
        assert bridge == os.path.realpath(root / "bin" / "tarvo_bridge"), (what, bridge)
        uri = re.search(r"\((urn:tarvo:wrap:[0-9a-f]+),", made.stdout).group(1)
        run(*prefix, "lv2apply", "-i", "in.wav", "-o", "wrapped.wav", uri, env=dict(env, LV2_PATH=str(lv2)))
        assert (work / "wrapped.wav").is_file(), what
        (work / "wrapped.wav").unlink()
    print(f"{what}: every program from {root}" + (", the build tree hidden" if hidden else ""))


prefix = work / "prefix"
run("cmake", "--install", build, "--prefix", prefix)
check(prefix, "an install into a temporary prefix")

run("cpack", "-G", "DEB", "-B", work / "deb", "--config", build / "CPackConfig.cmake")
package = next((work / "deb").glob("*.deb"))
run("dpkg-deb", "-x", package, work / "unpacked")
check(work / "unpacked" / "usr", f"the Debian package {package.name}, unpacked")
