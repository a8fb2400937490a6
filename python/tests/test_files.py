"""aviwriter.check and aviwriter.repair: the read layer's verdicts, and a recording killed mid-way in
another process completed with every frame that reached the disk."""

import hashlib
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import aviwriter
from conftest import assert_holds, md5, random_frames

CHILD = """
import sys, numpy as np, aviwriter
sys.path.insert(0, sys.argv[4])
from conftest import random_frames
path, count, sync = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "sync"
writer = aviwriter.Writer(path, width=256, height=128, fourcc="YUY2", rate=25, audio=dict(rate=48000, channels=2))
buffer = writer.frame_buffer()
sound = np.random.default_rng(7).integers(-32768, 32767, (count * 1920, 2), dtype=np.int16)
for i, frame in enumerate(random_frames(count, 256 * 128 * 2)):
    buffer.reshape(-1)[:] = frame
    writer.write_video(buffer)
    writer.write_audio(sound[i * 1920:(i + 1) * 1920])
if sync:
    writer.sync()
print("ready", flush=True)
sys.stdin.read()
"""


def file_md5(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


# Killed after Sync, every call is in the file; without it, all but the last frame's held block.
@pytest.mark.parametrize("sync,kept", [("sync", 30), ("no-sync", 29)])
def test_a_recording_killed_in_a_child_process_is_repaired(scratch, sync, kept):
    path = os.path.join(scratch, "killed.avi")
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, "30", sync, os.path.dirname(__file__)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdin.close()
        child.stdout.close()

    report = aviwriter.check(path)
    assert report["state"] == "cut" and report["status"] == 1
    assert report["repair"]["possible"] and report["repair"]["frames"] == kept
    before = file_md5(path)
    assert aviwriter.repair(path, dry_run=True)["frames"] == kept
    assert file_md5(path) == before

    summary = aviwriter.repair(path)
    assert summary["frames"] == kept and summary["segments"] == 1 and summary["repaired_length"] > 0
    assert aviwriter.check(path, data=True)["state"] == "whole"
    sound = np.random.default_rng(7).integers(-32768, 32767, (30 * 1920, 2), dtype=np.int16)
    # Synced, the staged audio became a chunk too; without, only the audio that filled whole chunks.
    if sync == "sync":
        assert summary["audio_sample_frames"] == 30 * 1920
    else:
        assert 0 < summary["audio_sample_frames"] < 30 * 1920
    assert_holds(path, random_frames(30, 256 * 128 * 2)[:kept], sound[:summary["audio_sample_frames"]])


def whole_recording(directory, name="whole.avi"):
    path = os.path.join(directory, name)
    with aviwriter.Writer(path, width=64, height=48, rate=25, audio=dict(rate=8000, channels=1)) as writer:
        for frame in random_frames(5, 64 * 48):
            writer.write_video(frame)
            writer.write_audio(np.zeros(320, np.int16))
    return path


def truncated(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) - 5000)


def torn(path):
    # A byte of the first frame's data: only the chunk checksums see it.
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(b"00db", 326000) + 8 + 100
        f.seek(at)
        f.write(bytes([data[at] ^ 0xFF]))


def not_avi(path):
    with open(path, "wb") as f:
        f.write(os.urandom(10000))


CHECKS = [
    # name, what is done to a whole recording, data, status, state
    ("whole", lambda p: None, True, 0, "whole"),
    ("truncated copy", truncated, False, 1, "truncated"),
    ("torn chunk", torn, True, 1, "damaged"),
    ("torn chunk without data", torn, False, 0, "whole"),
    ("not avi", not_avi, False, 2, "not-avi"),
    ("missing", os.remove, False, 2, "unreadable"),
]


@pytest.mark.parametrize("spoil,data,status,state", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_check_gives_the_read_layer_verdict(scratch, spoil, data, status, state):
    path = whole_recording(scratch)
    spoil(path)
    report = aviwriter.check(path, data=data)
    assert (report["status"], report["state"]) == (status, state)
    if state == "whole":
        assert report["video"]["frames"] == 5 and report["audio"]["sampleFrames"] == 1600
    if state in ("truncated", "damaged"):
        assert report["fault"]


REFUSED = [
    ("already_complete", lambda p: None),
    ("no_record", not_avi),
    ("cannot_open", os.remove),
]


@pytest.mark.parametrize("reason,spoil", REFUSED, ids=[r[0] for r in REFUSED])
def test_repair_refuses_what_it_cannot_complete_and_leaves_it_unchanged(scratch, reason, spoil):
    path = whole_recording(scratch)
    spoil(path)
    before = file_md5(path) if os.path.exists(path) else None
    with pytest.raises(aviwriter.RepairError) as raised:
        aviwriter.repair(path)
    assert raised.value.reason == reason and raised.value.path == path
    assert (file_md5(path) if os.path.exists(path) else None) == before
