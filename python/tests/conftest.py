"""Files written for real (the unbuffered path, on the build directory's disk) and the readers that
hold them to what was written: ffmpeg's packet checksums and `aviwrite check --data`."""

import hashlib
import json
import os
import shutil
import subprocess

import numpy as np
import pytest


@pytest.fixture
def scratch(tmp_path, request):
    # tmp_path may be a memory filesystem; the suite's scratch directory is the real disk.
    root = os.environ.get("AVIWRITER_TEST_DIR")
    if not root:
        yield tmp_path
        return
    path = os.path.join(root, request.node.name.replace("/", "_").replace("[", "-").replace("]", ""))
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def random_frames(count, nbytes, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, nbytes, dtype=np.uint8) for _ in range(count)]


def md5(data):
    return hashlib.md5(memoryview(data).cast("B")).hexdigest()


def ffmpeg_frame_md5s(path):
    """The MD5 of every video packet as ffmpeg demuxes the file."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:v", "-c", "copy", "-f", "framemd5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def ffmpeg_audio_md5(path):
    """The MD5 of all audio bytes as ffmpeg demuxes the file."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-map", "0:a", "-c", "copy", "-f", "md5", "-"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().removeprefix("MD5=")


def aviwrite_check(path):
    """`aviwrite check --data --json`: its exit status and report."""
    run = subprocess.run([os.environ.get("AVIWRITE", "aviwrite"), "check", "--data", "--json", str(path)],
                         capture_output=True, text=True)
    return run.returncode, json.loads(run.stdout) if run.stdout else {}


def assert_holds(path, frames, audio=b""):
    """The file is whole to aviwrite check --data, and ffmpeg reads back exactly these frames and audio."""
    status, report = aviwrite_check(path)
    assert status == 0, report
    assert report["video"]["frames"] == len(frames)
    assert ffmpeg_frame_md5s(path) == [md5(f) for f in frames]
    if len(audio):
        assert ffmpeg_audio_md5(path) == md5(audio)
