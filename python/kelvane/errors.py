"""`CaptureError`: a recording that ended because its source was lost, or could not start."""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import numpy as np

class CaptureError(RuntimeError):
    """A recording that could not start, or that ended because what it records was lost
    and did not come back within `reconnect_timeout`. `reason` is one of "server-lost",
    "device-lost", "stalled", "open-failed", "file-failed" and "capture-failed"; `code`
    is the platform's error number when it gave one (an HRESULT on Windows), else None.
    `record()` sets `audio` (a float32 array of what was captured before the failure)
    and `samplerate`; they are None otherwise."""

    def __init__(self, message: str, reason: str, code: int | None = None) -> None:
        super().__init__(message)
        self.reason = reason
        self.code = code
        self.audio: np.ndarray | None = None
        self.samplerate: int | None = None
