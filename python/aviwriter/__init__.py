"""Records numpy frames to OpenDML AVI files past the OS file cache, without copying them.

    import numpy as np, aviwriter
    with aviwriter.Writer("capture.avi", width=640, height=480, fourcc="Y800", rate=100) as writer:
        frame = writer.frame_buffer()          # (480, 640) uint8, aligned, with the writer's room behind it
        for _ in range(1000):
            camera.grab_into(frame)            # fill it in place
            writer.write_video(frame)          # written where it lies, the GIL released

Files grow past 4 GiB and every reader plays them; a recording cut short by a crash is completed by
repair(); check() says whether a file is whole.
"""

import json as _json
import os as _os

from ._writer import Writer, FrameMemory, frame_buffer_bytes, smallest_alignment, __version__
from . import _files

Writer.__module__ = __name__

__all__ = ["Writer", "check", "repair", "RepairError", "frame_buffer_bytes", "smallest_alignment", "__version__"]


class RepairError(Exception):
    """repair() refused a file or could not complete it; `reason` names why ("already_complete",
    "no_record", "cannot_open", "write_failed", ...). A refused file is left unchanged."""

    def __init__(self, message, reason, path):
        super().__init__(message)
        self.reason = reason
        self.path = path


def check(path, *, data=False):
    """Says whether the AVI or WAV file at `path` is whole, as `aviwrite check --json` does.

    Returns a dict: "state" ("whole", "damaged", "truncated", "cut" for a recording cut short before its
    header, "not-avi", "unreadable"), "format", "fault" (the first, when not whole), "segments",
    "video" and "audio" (formats and counts), "tags", "remarks", and for a file that is not whole
    "repair": what repair() would keep ("possible", "frames", "sampleFrames", "segments", ...).
    data=True also holds every chunk's data to its checksum. Nothing is changed.
    """
    status, text = _files.check(_os.fsdecode(path), bool(data))
    report = _json.loads(text)
    report["status"] = status
    return report


def repair(path, *, dry_run=False):
    """Completes, in place, a recording that was cut short (a crash, a kill, a power loss) before close().

    Keeps every frame and audio chunk whose data and checksum reached the disk, and writes the indexes
    and the header as close() would have. dry_run=True only reports. Returns a dict: "frames",
    "audio_chunks", "audio_sample_frames", "segments", "kept_bytes", "discarded_bytes",
    "original_length", "repaired_length" (0 in a dry run). Raises RepairError when the file is whole
    already, carries no recovery record, or cannot be read; the file is then left unchanged.
    """
    name = _os.fsdecode(path)
    status, why, summary = _files.repair(name, bool(dry_run))
    if status not in ("repaired", "would_repair"):
        left = "" if status == "write_failed" else "; left unchanged"
        raise RepairError(f"{name} {why}{left}", status, name)
    return summary
