"""Builds the aviwriter Python package with the project's CMake rules (see pyproject.toml)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# The one version number is the CMake project's.
VERSION = re.search(r"project\(AVIWriter VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Configures a build of the library and the two extensions only, installs the package's component
    with the shared libraries bundled beside the extensions, and copies it into the wheel."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        stage = Path(self.build_temp).resolve() / "stage"
        package = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        shutil.rmtree(stage, ignore_errors=True)
        subprocess.check_call([
            "cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DAVIWRITER_BUILD_TESTS=OFF", "-DAVIWRITER_BUILD_TOOLS=OFF", "-DAVIWRITER_BUILD_GST=OFF",
            "-DAVIWRITER_BUILD_BENCH=OFF", "-DAVIWRITER_PYTHON_BUNDLE=ON",
            "-DAVIWRITER_PYTHON_INSTALL_DIR=.", f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", str(build), "-j", jobs,
                               "--target", "aviwriter_python_writer", "aviwriter_python_files"])
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python", "--prefix", str(stage)])
        package.mkdir(parents=True, exist_ok=True)
        for item in (stage / "aviwriter").iterdir():
            # A wheel holds no links: each shared library goes in once, under the name the loader asks for.
            if re.fullmatch(r"lib.*\.so\.\d+\.\d+\.\d+", item.name):
                continue
            shutil.copyfile(item.resolve(), package / item.name)


if not (ROOT / "python" / "aviwriter" / "__init__.py").exists():
    sys.exit("setup.py builds from a checkout of the project")
# Everything the build makes goes to one directory, none into the sources.
BUILD = Path(os.environ.get("AVIWRITER_PYTHON_BUILD_DIR", ROOT / "build-python")).resolve()
BUILD.mkdir(parents=True, exist_ok=True)

setup(
    version=VERSION,
    packages=["aviwriter"],
    package_dir={"": "python"},
    package_data={"aviwriter": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("aviwriter._writer", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(BUILD)}, "egg_info": {"egg_base": str(BUILD)}},
    zip_safe=False,
)
