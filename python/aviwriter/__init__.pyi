import os
from fractions import Fraction
from types import TracebackType
from typing import Any, Literal, Mapping, Optional, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

__version__: str

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class AudioFormat(TypedDict, total=False):
    rate: float
    channels: int
    format: Literal["u8", "s16", "s24", "s32", "f32", "f64"]
    mask: Optional[int]

class FrameMemory:
    @property
    def capacity(self) -> int: ...
    @property
    def alignment(self) -> int: ...

class Writer:
    def __init__(
        self,
        path: _Path,
        *,
        width: Optional[int] = None,
        height: Optional[int] = None,
        fourcc: str = "Y800",
        rate: Union[int, Tuple[int, int], Fraction] = (30000, 1001),
        audio: Optional[AudioFormat] = None,
        alignment: Optional[int] = None,
        chunk_seconds: int = 1,
        frame_bytes: Optional[int] = None,
        pixel_aspect: Optional[Tuple[int, int]] = None,
        tags: Optional[Mapping[str, str]] = None,
    ) -> None: ...
    def frame_buffer(self, nbytes: Optional[int] = None) -> npt.NDArray[np.uint8]: ...
    def write_video(self, frame: Any) -> None: ...
    def write_audio(self, samples: Any) -> None: ...
    def sync(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Writer": ...
    def __exit__(
        self,
        exc_type: Optional[type],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool: ...
    @property
    def frames(self) -> int: ...
    @property
    def audio_sample_frames(self) -> int: ...
    @property
    def copies(self) -> int: ...
    @property
    def alignment(self) -> Optional[int]: ...
    @property
    def frame_bytes(self) -> Optional[int]: ...
    @property
    def path(self) -> str: ...
    @property
    def fourcc(self) -> Optional[str]: ...
    @property
    def closed(self) -> bool: ...

class RepairError(Exception):
    reason: str
    path: str
    def __init__(self, message: str, reason: str, path: str) -> None: ...

def check(path: _Path, *, data: bool = False) -> dict[str, Any]: ...
def repair(path: _Path, *, dry_run: bool = False) -> dict[str, int]: ...
def frame_buffer_bytes(frame: int, alignment: int) -> int: ...
def smallest_alignment(path: str) -> int: ...
