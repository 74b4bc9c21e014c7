"""`record()`: a fixed length of the system mix (or of a chosen device or application)
in one call, like `soundfile.read`."""

from __future__ import annotations

import math
import os

import numpy as np

from kelvane import arguments
from kelvane.devices import Device
from kelvane.stream import Stream


def record(
    seconds: float,
    *,
    samplerate: int | None = None,
    channels: int | None = None,
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
    format: str | None = None,
    subtype: str | None = None,
    device: Device | str | None = None,
    application: int | str | None = None,
    reconnect_timeout: float = 10.0,
    microphone: bool | Device | str | None = None,
    mix: bool = False,
) -> tuple[np.ndarray, int]:
    """Records `seconds` of the system mix and returns `(data, samplerate)`.

    `data` is a float32 array of exactly `round(seconds * samplerate)` frames and
    `channels` columns; both default to the device's. `seconds` goes up to a day
    (the whole recording is held in memory). With `path`, the recording is
    also written to that file, as `Stream` writes it, and the file holds what `data`
    holds, no more. `device` and `application`
    choose what is recorded instead of the default output's mix, as for `Stream`:
    `record(5, device="microphone")`, `record(5, application="firefox")`. With
    `microphone` (and `mix`), both sides of a call, as `Stream` records them:
    `record(60, microphone=True, channels=1)` gives the others in column 0, the
    microphone in column 1.

    A sound server or device that goes away and comes back within
    `reconnect_timeout` seconds is reopened (the lost time is silence, and a
    RuntimeWarning says so); otherwise `kelvane.CaptureError` is raised, whose
    `audio` holds what was captured until then (and the file holds it too).
    """
    seconds = arguments.duration(seconds, "seconds", arguments.RECORD_MAX_SECONDS)
    stream = Stream(samplerate=samplerate, channels=channels, path=path, format=format, subtype=subtype,
                    device=device, application=application, reconnect_timeout=reconnect_timeout,
                    max_queue_seconds=math.inf, microphone=microphone, mix=mix)
    stream._end_file_after(seconds)
    with stream:
        frames = round(seconds * stream.samplerate)
        data = stream.read(frames)
        failure = stream._failure() if len(data) < frames else None
    if failure is not None:
        failure.audio = data
        failure.samplerate = stream.samplerate
        raise failure
    return data, stream.samplerate
