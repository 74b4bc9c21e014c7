"""`Stream`: the system mix, or a chosen device or application, as numpy float32 arrays
of shape (frames, channels).

The native recorder hands every captured block to `BlockQueue.put` on its capture
thread, which only queues it. Conversion to the consumer's channel count and sample
rate happens on the consumer's side, in `read` and iteration. A file in another format
than the device's 16-bit WAV gets every block too, converted and written by a thread
of its own (`ConvertedFile`).
"""

from __future__ import annotations

import atexit
import operator
import os
import threading
import warnings
import weakref
from collections.abc import Iterator
from types import TracebackType
from typing import TYPE_CHECKING, cast

import numpy as np

from kelvane import arguments
# The native modules stop every recording from exit handlers of their own; a stream
# must close before that, while its file's thread still runs, to complete its file.
# atexit runs the handler registered last first: both modules are imported, and their
# handlers registered, before the first stream that records registers this module's.
import kelvane._kelvane_native
import kelvane._kelvane_sources
from kelvane.audio_file import file_format, written_natively
from kelvane.block_queue import BlockQueue, DeviceFormat
from kelvane.conversion import Converter
from kelvane.converted_file import ConvertedFile
from kelvane.devices import Device
from kelvane.native_wav import cut_native_wav
from kelvane.sources import choose_source, open_recorder

if TYPE_CHECKING:
    from kelvane._kelvane_native import AudioRecorder
    from kelvane._kelvane_sources import SourceRecorder

# How long `start` waits for the first block, which tells the device's format. Blocks
# come every few milliseconds once the capture runs; an idle sound server may take up
# to about 2 s to hand over the first one.
FIRST_BLOCK_TIMEOUT = 10.0

# The streams that record: the interpreter's exit closes them, the child of a fork lets
# go of them (`_detach_after_fork`). Weak: a stream nobody holds is destroyed with its
# recorder, which completes the file then.
_recording_streams: weakref.WeakSet[Stream] = weakref.WeakSet()
# The exit and fork hooks are installed by the first stream that records, so that
# importing the package registers nothing in the interpreter.
_hooks_lock = threading.Lock()
_hooks_installed = False


def _remember_recording(stream: Stream) -> None:
    global _hooks_installed
    with _hooks_lock:
        if not _hooks_installed:
            atexit.register(_close_open_streams)
            if hasattr(os, "register_at_fork"):  # not on Windows, which has no fork
                os.register_at_fork(after_in_child=_detach_streams_after_fork)
            _hooks_installed = True
    _recording_streams.add(stream)


def _close_open_streams() -> None:
    """Closes every open stream, so that each file is complete at exit; a failed file
    does not keep the others from completing, and the first failure is raised last."""
    failure: RuntimeError | None = None
    for stream in list(_recording_streams):
        try:
            stream.close()
        except RuntimeError as error:
            failure = failure or error
    if failure is not None:
        raise failure



class Stream:
    """Records the system mix and hands it out as float32 arrays (frames, channels).

    Use it as a context manager, or call `start()` and `close()`. `samplerate` and
    `channels` (default: the device's) say what the consumer gets: `channels=1`
    averages the device's channels, another rate is resampled (with soxr).
    `blocksize` fixes the frames of each iterated block. With `path` (a str, bytes
    or os.PathLike), the audio is also written to that file: a `.wav` in the device's
    format by the native recorder; any other suffix (`.flac`, `.ogg`, `.opus`,
    `.mp3`, `.raw`), a `format`/`subtype`, or a conversion through soundfile, converted as
    the stream converts, whether it is read or not. Up to `max_queue_seconds` of
    audio (math.inf: no limit) wait for the consumer; beyond that the oldest blocks
    are dropped and counted in `frames_dropped`.

    What is recorded is the default output's mix (followed when the default changes),
    unless `device` or `application` says otherwise. `device` is a `Device` from
    `kelvane.devices()`, or a string: a device's id, or a part of exactly one device's
    name (case-insensitive). An output records what plays through it, an input (a
    microphone) what it captures. `application` is a process id, or the name of a
    running program; what that process and its child processes play is recorded, at
    the format of `device` (an output) or of the default output. A device or
    application that names nothing, or several, raises ValueError listing the
    candidates, before anything is opened.
    """

    def __init__(
        self,
        samplerate: int | None = None,
        channels: int | None = None,
        blocksize: int | None = None,
        path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None,
        max_queue_seconds: float = 10.0,
        format: str | None = None,
        subtype: str | None = None,
        device: Device | str | None = None,
        application: int | str | None = None,
    ) -> None:
        # Every argument is checked before anything is opened: a refused stream leaves
        # no file behind.
        if samplerate is not None:
            samplerate = arguments.samplerate(samplerate)
        if channels is not None:
            channels = arguments.integer(channels, "channels", 1)
        if blocksize is not None:
            blocksize = arguments.integer(blocksize, "blocksize", 1)
        max_queue_seconds = arguments.queue_seconds(max_queue_seconds)
        format = arguments.optional_name(format, "format")
        subtype = arguments.optional_name(subtype, "subtype")
        application = arguments.application(application)
        checked_path = None if path is None else arguments.file_path(path)
        self._source = choose_source(device, application)
        self._requested_samplerate = samplerate
        self._requested_channels = channels
        self._blocksize = blocksize
        # The native recorder's file, or the file written from the converted blocks.
        self._native_path = ""
        self._file: ConvertedFile | None = None
        # Seconds of audio after which the file ends (see `_end_file_after`).
        self._file_seconds: float | None = None
        if checked_path is not None:
            chosen = file_format(checked_path, format, subtype)
            if written_natively(chosen, samplerate, channels):
                self._native_path = checked_path
            else:
                self._file = ConvertedFile(checked_path, chosen)
        elif format is not None or subtype is not None:
            raise ValueError("format and subtype are for a file: give a path too")
        self._queue = BlockQueue(max_queue_seconds)
        self._recorder: AudioRecorder | SourceRecorder | None = None
        self._device: DeviceFormat | None = None
        self._converter: Converter | None = None
        self._closed = False
        self._drop_warned = False
        # Converted frames not handed out yet, and whether the queue has run dry
        # after the stream was closed (the resampler's tail is then in `_pending`).
        self._pending: list[np.ndarray] = []
        self._pending_frames = 0
        self._finished = False
        # One consumer call at a time: the conversion keeps state between blocks.
        self._consumer_lock = threading.Lock()

    # -- lifecycle -------------------------------------------------------------------

    def _end_file_after(self, seconds: float) -> None:
        """Makes the file hold the first `seconds` of audio only, round(seconds *
        samplerate) frames, the length `record()` and the command line hand out: a
        converted file takes no more, the native WAV is cut to it at close. Before
        `start()`."""
        self._file_seconds = seconds

    def start(self) -> Stream:
        """Starts the native recorder and waits for the first block (the device's format).
        A failed start leaves the stream closed."""
        if self._closed:
            raise RuntimeError("The stream is closed")
        if self._recorder is not None:
            raise RuntimeError("Already recording")
        try:
            recorder = open_recorder(self._native_path, self._source)
            # A RuntimeError passes unchanged.
            recorder.start_with_callback(self._queue.put if self._file is None else self._put_twice)
            self._recorder = recorder
            _remember_recording(self)
            device = self._queue.wait_for_format(FIRST_BLOCK_TIMEOUT)
            if device is None:
                raise RuntimeError(f"No audio arrived from the device within {FIRST_BLOCK_TIMEOUT:g} s")
            self._converter = Converter(
                device.samplerate,
                device.channels,
                self._requested_samplerate or device.samplerate,
                self._requested_channels or device.channels,
            )
            self._device = device
            if self._file is not None:
                self._file.open(device, self.samplerate, self.channels, self._file_frames())
        except BaseException:
            self.close()
            raise
        return self

    def _put_twice(self, block: bytes, sample_count: int, channels: int, sample_rate: float) -> None:
        """The recorder's callback when a converted file is written: queues the block for
        the consumer and for the file (on the capture thread, so nothing more)."""
        self._queue.put(block, sample_count, channels, sample_rate)
        assert self._file is not None
        self._file.put(block, sample_count, channels, sample_rate)

    def close(self) -> None:
        """Stops the native recorder and completes the file; what was captured can still
        be read. Raises a RuntimeError when writing the file failed."""
        if self._closed:
            return
        self._closed = True
        _recording_streams.discard(self)
        recorder, self._recorder = self._recorder, None
        try:
            if recorder is not None:
                written = recorder.stop()
                frames = self._file_frames()
                if written and frames is not None:
                    cut_native_wav(written, frames)
        finally:
            self._queue.close()
            try:
                if self._file is not None:
                    self._file.close()
            finally:
                self._warn_if_dropped()

    def _detach_after_fork(self) -> None:
        """In the child of a fork: the recording and its file are the parent's, which goes
        on with them. The stream here is closed without stopping, writing or completing
        anything; what it had converted can still be read. Its locks may have been held
        by threads that the child does not have."""
        self._closed = True
        self._recorder = None  # the native recorder leaves the parent's recording alone
        if self._file is not None:
            self._file.detach()
        self._queue = BlockQueue(1.0)
        self._queue.close()
        self._consumer_lock = threading.Lock()

    def _file_frames(self) -> int | None:
        """The frames the file ends after, once the format is known; None: no end."""
        if self._file_seconds is None or self._device is None:
            return None
        return round(self._file_seconds * self.samplerate)

    def __enter__(self) -> Stream:
        return self.start()

    def __exit__(
        self,
        exception_type: type[BaseException] | None,
        exception: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    # -- formats ---------------------------------------------------------------------

    @property
    def samplerate(self) -> int:
        """The sample rate the consumer gets."""
        return self._requested_samplerate or self._started_device().samplerate

    @property
    def channels(self) -> int:
        """The channel count the consumer gets."""
        return self._requested_channels or self._started_device().channels

    @property
    def device_samplerate(self) -> int:
        return self._started_device().samplerate

    @property
    def device_channels(self) -> int:
        return self._started_device().channels

    @property
    def blocksize(self) -> int | None:
        return self._blocksize

    @property
    def frames_dropped(self) -> int:
        """Device frames lost because the queue was full."""
        return self._queue.dropped_frames

    @property
    def application_streams(self) -> int | None:
        """How many of the application's streams (its sounds playing, one per player it
        runs) are recorded now, while the stream records an application: 0 while the
        application plays nothing. None when the stream records no application, is not
        recording, or the system does not tell (Windows)."""
        recorder = self._recorder
        if recorder is None or self._source is None or self._source.kind != "application":
            return None
        return cast("SourceRecorder", recorder).application_streams()

    @property
    def closed(self) -> bool:
        return self._closed

    def _started_device(self) -> DeviceFormat:
        if self._device is None:
            raise RuntimeError("The stream has not been started")
        return self._device

    # -- reading ---------------------------------------------------------------------

    def read(self, frames: int) -> np.ndarray:
        """Exactly `frames` frames, waiting for them as needed; after `close()`, what is
        left (possibly fewer, or none)."""
        frames = operator.index(frames)
        if frames < 0:
            raise ValueError(f"frames must not be negative, not {frames}")
        with self._consumer_lock:
            self._started_device()
            while self._pending_frames < frames and self._fill():
                pass
            self._warn_if_dropped()
            return self._take(frames)

    def __iter__(self) -> Iterator[np.ndarray]:
        return self

    def __next__(self) -> np.ndarray:
        """The next block: `blocksize` frames (the last one after `close()` may be
        shorter), or without a blocksize whatever has arrived since the last one."""
        with self._consumer_lock:
            self._started_device()
            wanted = self._blocksize or 1
            while self._pending_frames < wanted and self._fill():
                pass
            self._warn_if_dropped()
            if self._pending_frames == 0:
                raise StopIteration
            return self._take(self._blocksize or self._pending_frames)

    def _fill(self) -> bool:
        """Waits for blocks and converts them into `_pending`. False once nothing more
        will come."""
        if self._finished:
            return False
        assert self._device is not None and self._converter is not None
        data, finished = self._queue.take_all()
        if data:
            samples = np.frombuffer(data, dtype="<f4").reshape(-1, self._device.channels)
            self._append(self._converter.convert(samples))
        if finished:
            self._append(self._converter.flush())
            self._finished = True
        return True

    def _append(self, block: np.ndarray) -> None:
        if len(block):
            self._pending.append(block)
            self._pending_frames += len(block)

    def _take(self, frames: int) -> np.ndarray:
        frames = min(frames, self._pending_frames)
        if len(self._pending) == 1 and len(self._pending[0]) == frames:
            out = self._pending.pop()
        else:
            joined = np.concatenate(self._pending) if self._pending else np.empty((0, self.channels), np.float32)
            out, rest = joined[:frames], joined[frames:]
            self._pending = [rest] if len(rest) else []
        self._pending_frames -= frames
        return np.ascontiguousarray(out, dtype=np.float32)

    def _warn_if_dropped(self, stacklevel: int = 3) -> None:
        """Warns once, on the consumer's side, when the first block was dropped."""
        if not self._drop_warned and self._queue.dropped_frames:
            self._drop_warned = True
            warnings.warn(
                f"kelvane.Stream dropped {self._queue.dropped_frames} frames: the consumer fell more than "
                "max_queue_seconds behind (frames_dropped keeps counting)",
                RuntimeWarning,
                stacklevel=stacklevel,
            )


def _detach_streams_after_fork() -> None:
    for stream in list(_recording_streams):
        stream._detach_after_fork()
    _recording_streams.clear()

