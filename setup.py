"""The native half of `pip install .`: configures and builds the project with CMake, then puts the module
tarvo._native and the programs it runs (tarvo/bin, and the Windows ones under tarvo/lib/tarvo/windows where a
Windows build was made) into the package. The metadata is in pyproject.toml.

Environment: TARVO_PIP_BUILD_DIR (default build-pip) is the CMake build folder, kept between installs so that a
second install only builds what changed; TARVO_WINDOWS_BUILD_DIR names a Windows build whose programs come
along; CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
PROGRAMS = ["tarvo_bridge", "tarvo_render", "tarvo_scan", "tarvo_preset", "tarvo_edit", "tarvo_edit_window",
            "tarvo_live"]
WINDOWS_PROGRAMS = ["tarvo_bridge.exe", "tarvo_wine_launcher.exe", "tarvo_scan.exe", "tarvo_wine_relay.exe.so"]


BUILD = pathlib.Path(os.environ.get("TARVO_PIP_BUILD_DIR", ROOT / "build-pip")).resolve()


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = BUILD
        windows = os.environ.get("TARVO_WINDOWS_BUILD_DIR", "")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DTARVO_BUILD_TESTS=OFF", "-DTARVO_BUILD_PYTHON=ON", "-DTARVO_PYTHON_PACKAGE=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}", f"-DTARVO_WINDOWS_BUILD_DIR={windows}"],
                       check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "tarvo_python", *PROGRAMS], check=True)
        package = pathlib.Path(self.get_ext_fullpath(extension.name)).parent
        package.mkdir(parents=True, exist_ok=True)
        shutil.copy2(next((build / "python" / "tarvo").glob("_native*.so")), self.get_ext_fullpath(extension.name))
        (package / "bin").mkdir(exist_ok=True)
        for program in PROGRAMS:
            shutil.copy2(build / program, package / "bin" / program)
        if windows:
            (package / "lib" / "tarvo" / "windows").mkdir(parents=True, exist_ok=True)
            for program in WINDOWS_PROGRAMS:
                if (pathlib.Path(windows) / program).is_file():
                    shutil.copy2(pathlib.Path(windows) / program, package / "lib" / "tarvo" / "windows" / program)


BUILD.mkdir(parents=True, exist_ok=True)  # setuptools' own files go there too, not into the source
setup(ext_modules=[Extension("tarvo._native", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": str(BUILD / "setuptools")}, "egg_info": {"egg_base": str(BUILD)}})
