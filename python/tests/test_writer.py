"""aviwriter.Writer: what it writes is what readers read, frames from frame_buffer() are not copied,
refusals carry the library's reason and keep what was accepted, and writers on threads stay apart."""

import contextlib
import errno
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import aviwriter
from conftest import assert_holds, aviwrite_check, ffmpeg_audio_md5, md5, random_frames

# Every raw format with its frame shape, and every audio format beside one of them.
FORMATS = [
    # fourcc, width, height, shape of frame_buffer(), audio format, numpy dtype of its samples (None: bytes)
    ("Y800", 64, 48, (48, 64), None, None),
    ("YUY2", 64, 48, (48, 64, 2), "s16", np.int16),
    ("UYVY", 32, 16, (16, 32, 2), "u8", np.uint8),
    ("I420", 64, 48, (64 * 48 * 3 // 2,), "s24", None),
    ("NV12", 64, 48, (64 * 48 * 3 // 2,), "s32", np.int32),
    ("Y800", 320, 240, (240, 320), "f32", np.float32),
    ("YUY2", 320, 240, (240, 320, 2), "f64", np.float64),
]


@pytest.mark.parametrize("fourcc,width,height,shape,sample_format,dtype", FORMATS,
                         ids=[f"{f[0]}-{f[4]}" for f in FORMATS])
def test_every_format_reads_back_exactly(scratch, fourcc, width, height, shape, sample_format, dtype):
    path = os.path.join(scratch, "take.avi")
    audio = None if sample_format is None else dict(rate=8000, channels=3, format=sample_format)
    frames = random_frames(12, int(np.prod(shape)))
    rng = np.random.default_rng(1)
    sound = bytearray()
    with aviwriter.Writer(path, width=width, height=height, fourcc=fourcc, rate=(25, 1), audio=audio) as writer:
        buffer = writer.frame_buffer()
        assert buffer.shape == shape and buffer.dtype == np.uint8
        for frame in frames:
            buffer.reshape(-1)[:] = frame
            writer.write_video(buffer)
            if audio is None:
                continue
            # A third of a second of audio behind each frame, in pieces that do not fill a chunk evenly.
            if dtype is None:
                samples = rng.integers(0, 256, 2667 * 3 * 3, dtype=np.uint8).tobytes()
            elif np.issubdtype(dtype, np.floating):
                samples = rng.uniform(-1, 1, (2667, 3)).astype(dtype)
            else:
                info = np.iinfo(dtype)
                samples = rng.integers(info.min, info.max, (2667, 3), dtype=dtype, endpoint=True)
            writer.write_audio(samples)
            sound += bytes(memoryview(samples).cast("B"))
        assert writer.copies == 0
    assert writer.frames == 12 and writer.closed
    assert writer.audio_sample_frames == (0 if audio is None else 12 * 2667)
    assert_holds(path, frames, sound)


@pytest.mark.parametrize("sample_format,dtype", [("u8", np.uint8), ("s16", np.int16), ("s24", None), ("f64", np.float64)])
def test_without_width_and_height_the_audio_is_a_wav_file(scratch, sample_format, dtype):
    path = os.path.join(scratch, "take.wav")
    rng = np.random.default_rng(2)
    sound = bytearray()
    with aviwriter.Writer(path, audio=dict(rate=44100, channels=5, format=sample_format), tags=dict(title="take")) as writer:
        assert writer.fourcc is None and writer.alignment is None
        # An odd number of sample frames of odd-sized samples leaves an odd data chunk: its pad byte.
        for count in (441, 1, 4410):
            if dtype is None:
                samples = rng.integers(0, 256, count * 5 * 3, dtype=np.uint8).tobytes()
            elif np.issubdtype(dtype, np.floating):
                samples = rng.uniform(-1, 1, (count, 5)).astype(dtype)
            else:
                info = np.iinfo(dtype)
                samples = rng.integers(info.min, info.max, (count, 5), dtype=dtype, endpoint=True)
            writer.write_audio(samples)
            sound += bytes(memoryview(samples).cast("B"))
        with pytest.raises(ValueError, match="no video"):
            writer.write_video(bytes(64))
    assert writer.audio_sample_frames == 4852
    status, report = aviwrite_check(path)
    assert status == 0 and report["audio"]["sampleFrames"] == 4852, report
    assert ffmpeg_audio_md5(path) == md5(sound)


def test_frames_of_any_size_for_a_format_without_a_fixed_one(scratch):
    path = os.path.join(scratch, "any.avi")
    sizes = [1000, 4096, 1, 77777, 4095]
    frames = [f[:n] for f, n in zip(random_frames(len(sizes), max(sizes)), sizes)]
    with aviwriter.Writer(path, width=64, height=48, fourcc="H264", rate=30) as writer:
        assert writer.frame_bytes is None
        with pytest.raises(ValueError, match="frame_buffer"):
            writer.frame_buffer()
        buffer = writer.frame_buffer(max(sizes))
        for frame in frames:
            buffer[:len(frame)] = frame
            writer.write_video(buffer[:len(frame)])  # a view from the buffer's start keeps its room
    assert writer.copies == 0
    status, report = aviwrite_check(path)
    assert status == 0 and report["video"]["frames"] == len(sizes)


# How a frame may come; whether it is copied.
PASSED = [
    ("frame_buffer", lambda w, f: fill(w.frame_buffer(), f), 0),
    ("memoryview of frame_buffer", lambda w, f: memoryview(fill(w.frame_buffer(), f)), 0),
    ("view of frame_buffer", lambda w, f: fill(w.frame_buffer(), f)[:, :], 0),
    ("numpy array", lambda w, f: f.reshape(48, 64).copy(), 1),
    ("bytes", lambda w, f: f.tobytes(), 1),
    ("bytearray", lambda w, f: bytearray(f.tobytes()), 1),
    ("memoryview of bytes", lambda w, f: memoryview(f.tobytes()), 1),
    # Its own memory, but not from the start of a buffer: copied into aligned memory.
    ("frame_buffer at an offset", lambda w, f: fill(w.frame_buffer(64 * 48 + 1), f, 1)[1:], 1),
]


def fill(buffer, frame, offset=0):
    buffer.reshape(-1)[offset:offset + frame.size] = frame
    return buffer


@pytest.mark.parametrize("make,copies", [p[1:] for p in PASSED], ids=[p[0] for p in PASSED])
def test_copies_count_frames_outside_frame_buffers(scratch, make, copies):
    path = os.path.join(scratch, "copies.avi")
    frames = random_frames(3, 64 * 48)
    with aviwriter.Writer(path, width=64, height=48, rate=25) as writer:
        for frame in frames:
            writer.write_video(make(writer, frame))
    assert writer.copies == 3 * copies
    assert_holds(path, frames)


def test_refused_calls_raise_the_library_reason_and_lose_nothing(scratch):
    path = os.path.join(scratch, "refusals.avi")
    existing = os.path.join(scratch, "existing.avi")
    with open(existing, "wb") as f:
        f.write(b"keep me")
    with pytest.raises(FileExistsError) as raised:
        aviwriter.Writer(existing, width=64, height=48)
    assert raised.value.errno == errno.EEXIST and raised.value.filename == existing
    assert open(existing, "rb").read() == b"keep me"
    with pytest.raises(ValueError, match="power of two"):
        aviwriter.Writer(path, width=64, height=48, alignment=1000)
    assert not os.path.exists(path)

    frames = random_frames(2, 64 * 48)
    writer = aviwriter.Writer(path, width=64, height=48, rate=25, audio=dict(rate=48000, channels=2))
    writer.write_video(frames[0])
    refusals = [
        (ValueError, lambda: writer.write_video(b"short")),
        (TypeError, lambda: writer.write_audio(np.zeros((10, 2), np.float32))),
        (ValueError, lambda: writer.write_audio(np.zeros((10, 3), np.int16))),
        (ValueError, lambda: writer.write_audio(b"\0\0\0")),
        (ValueError, lambda: writer.write_video(np.zeros((96, 64), np.uint8)[::2])),
    ]
    for error, call in refusals:
        with pytest.raises(error):
            call()
    writer.write_video(frames[1])
    writer.close()
    with pytest.raises(ValueError, match="no file is open"):
        writer.write_video(frames[1])
    assert writer.frames == 2 and writer.audio_sample_frames == 0
    assert_holds(path, frames)


@contextlib.contextmanager
def mounted(scratch, kind, size):
    """A small filesystem mounted for the test (tmpfs, or ext4 on a loop device); skips where it cannot be."""
    if os.geteuid() != 0:
        pytest.skip("mounting a filesystem needs root")
    mount = os.path.join(scratch, "mount")
    os.makedirs(mount)
    if kind == "tmpfs":
        command = ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", mount]
    else:
        image = os.path.join(scratch, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(size)
        if shutil.which("mkfs.ext4") is None or subprocess.run(["mkfs.ext4", "-q", image]).returncode != 0:
            pytest.skip("no mkfs.ext4")
        command = ["mount", "-o", "loop", image, mount]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        pytest.skip(f"{' '.join(command[:3])} failed: {run.stderr.strip()}")
    try:
        yield mount
    finally:
        if subprocess.run(["umount", mount]).returncode != 0:
            subprocess.run(["umount", "-l", mount])


# Frames until the call that cannot be kept, then close(), in a process of its own (a file-size limit holds
# for every file a process writes): the errno and the frames accepted.
UNTIL_REFUSED = """
import json, resource, sys, aviwriter
if sys.argv[2] != "0":
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
writer = aviwriter.Writer(sys.argv[1], width=512, height=256, fourcc="YUY2", rate=25)
frame = writer.frame_buffer()
refused = None
try:
    for n in range(60):
        frame.reshape(-1)[:] = n
        writer.write_video(frame)
except OSError as error:
    refused = error.errno
writer.close()
print(json.dumps({"errno": refused, "frames": writer.frames}))
"""


# A full disk, and the process's file-size limit (ulimit -f).
@pytest.mark.parametrize("limit,number", [(0, errno.ENOSPC), (4 << 20, errno.EFBIG)], ids=["ENOSPC", "EFBIG"])
def test_no_room_raises_at_the_call_and_close_keeps_every_frame(scratch, limit, number):
    with contextlib.ExitStack() as stack:
        directory = stack.enter_context(mounted(scratch, "tmpfs", "8m")) if limit == 0 else scratch
        path = os.path.join(directory, "refused.avi")
        out = subprocess.run([sys.executable, "-c", UNTIL_REFUSED, path, str(limit)], check=True,
                             capture_output=True, text=True).stdout
        result = json.loads(out)
        assert result["errno"] == number and 0 < result["frames"] < 60
        assert limit == 0 or os.path.getsize(path) <= limit
        assert_holds(path, [np.full(256 * 1024, n, np.uint8) for n in range(result["frames"])])


def test_a_write_blocked_in_the_kernel_lets_other_threads_run(scratch):
    # A frozen filesystem holds every write until it is thawed: a write that kept the GIL would stop this
    # thread too, until the thaw that a process of its own makes after 20 s.
    if shutil.which("fsfreeze") is None:
        pytest.skip("no fsfreeze")
    with mounted(scratch, "ext4", 64 << 20) as mount:
        path = os.path.join(mount, "frozen.avi")
        frames = random_frames(3, 64 * 48)
        writer = aviwriter.Writer(path, width=64, height=48, rate=25)
        writer.write_video(frames[0])
        if subprocess.run(["fsfreeze", "-f", mount]).returncode != 0:
            pytest.skip("the filesystem cannot be frozen")
        thaw = subprocess.Popen(["sh", "-c", 'sleep 20; fsfreeze -u "$0"', mount])
        start = time.monotonic()
        try:
            blocked = threading.Thread(target=lambda: [writer.write_video(f) for f in frames[1:]])
            blocked.start()
            time.sleep(0.5)
            assert time.monotonic() - start < 10 and blocked.is_alive() and writer.frames == 1
        finally:
            subprocess.run(["fsfreeze", "-u", mount])
            thaw.kill()
            thaw.wait()
            blocked.join()
            writer.close()
        assert_holds(path, frames)


def test_four_writer_threads_each_make_a_whole_file(scratch):
    start = threading.Barrier(4)
    made = {}

    def record(n):
        path = os.path.join(scratch, f"camera{n}.avi")
        frames = random_frames(40, 128 * 1024, seed=n)
        sound = np.random.default_rng(n).integers(-32768, 32767, (40 * 1920, 2), dtype=np.int16)
        with aviwriter.Writer(path, width=256, height=256, fourcc="YUY2", rate=25,
                              audio=dict(rate=48000, channels=2)) as writer:
            buffer = writer.frame_buffer()
            start.wait()
            for i, frame in enumerate(frames):
                buffer.reshape(-1)[:] = frame
                writer.write_video(buffer)
                writer.write_audio(sound[i * 1920:(i + 1) * 1920])
        made[n] = (path, frames, sound.tobytes())

    threads = [threading.Thread(target=record, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(made) == [0, 1, 2, 3]
    for path, frames, sound in made.values():
        assert_holds(path, frames, sound)


def test_one_writer_shared_by_threads_takes_one_call_at_a_time(scratch):
    path = os.path.join(scratch, "shared.avi")
    frame = random_frames(1, 64 * 48)[0]
    with aviwriter.Writer(path, width=64, height=48, rate=25) as writer:
        threads = [threading.Thread(target=lambda: [writer.write_video(frame) for _ in range(50)]) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert writer.frames == 200
    assert_holds(path, [frame] * 200)
