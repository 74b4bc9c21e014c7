"""`Stream`: the system mix, or a chosen device or application, as numpy float32 arrays
of shape (frames, channels).

A capture session (`kelvane._kelvane_sources.CaptureSession`) records on a native
thread of its own: it keeps the captured blocks, writes the device-format WAV, measures
the levels, reopens a source that went away and came back, and says how it ended. No
Python runs per captured packet: the consumer takes all that has arrived in one call,
and converts it to its channel count and sample rate in `read` and iteration. A file in
another format than the device's 16-bit WAV is written by a thread of its own that
reads the session about ten times a second (`ConvertedFile`) and passes on what it read
to the consumer.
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

import numpy as np

from kelvane import arguments
from kelvane._kelvane_sources import CallSession, CaptureSession
from kelvane.audio_file import file_format, written_natively
from kelvane.block_queue import BlockQueue
from kelvane.conversion import BlockConverter, CallConverter, Converter
from kelvane.converted_file import ConvertedFile
from kelvane.devices import Device
from kelvane.errors import CaptureError
from kelvane.sources import DEFAULT_OUTPUT, choose_microphone, choose_source

# The streams that record: the interpreter's exit closes them, the child of a fork lets
# go of them (`_detach_after_fork`). Weak: a stream nobody holds stops capturing when
# it is destroyed, which completes its file.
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
    format (16-bit, RF64 past 4 GiB) by the native capture; any other suffix (`.flac`,
    `.ogg`, `.opus`, `.mp3`, `.raw`), a `format`/`subtype`, or a conversion through
    soundfile, converted as the stream converts, whether it is read or not. Up to
    `max_queue_seconds` of audio (math.inf: no limit) wait for the consumer; beyond
    that the oldest blocks are dropped and counted in `frames_dropped`.

    What is recorded is the default output's mix (followed when the default changes),
    unless `device` or `application` says otherwise. `device` is a `Device` from
    `kelvane.devices()`, or a string: a device's id, or a part of exactly one device's
    name (case-insensitive). An output records what plays through it, an input (a
    microphone) what it captures. `application` is a process id, or the name of a
    running program; what that process and its child processes play is recorded, at
    the format of `device` (an output) or of the default output. A device or
    application that names nothing, or several, raises ValueError listing the
    candidates, before anything is opened.

    A sound server or a device that goes away and comes back within
    `reconnect_timeout` seconds is reopened and the recording goes on; the time it
    lost is silence of its length (listed in `gaps`, with one RuntimeWarning), so
    that frame n is always n / samplerate seconds after `start_time`. Otherwise the
    stream hands out what it captured, then `read()` and iteration raise
    `kelvane.CaptureError` (as does a `start()` that cannot open the source).

    With `microphone` (True: the default input; or a `Device` or string naming an
    input, as `device` does), the stream records both sides of a call on one
    timeline: each block holds the system side's channels (what `device` or
    `application` choose, or the default output), then the microphone's, both at
    `samplerate`; `channels` applies to each side, and `tracks` names the columns.
    The microphone is resampled to the system side's clock, so the two stay aligned
    over hours. `mix=True` adds the two sides into one track of `channels` columns
    instead. A file (`path`) gets the same layout.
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
        reconnect_timeout: float = 10.0,
        microphone: bool | Device | str | None = None,
        mix: bool = False,
    ) -> None:
        # Every argument is checked before anything is opened: a refused stream leaves
        # no file behind.
        if samplerate is not None:
            samplerate = arguments.samplerate(samplerate)
        if channels is not None:
            channels = arguments.integer(channels, "channels", 1)
        if blocksize is not None:
            blocksize = arguments.integer(blocksize, "blocksize", 1)
        self._max_queue_seconds = arguments.queue_seconds(max_queue_seconds)
        self._reconnect_timeout = arguments.reconnect_timeout(reconnect_timeout)
        format = arguments.optional_name(format, "format")
        subtype = arguments.optional_name(subtype, "subtype")
        application = arguments.application(application)
        checked_path = None if path is None else arguments.file_path(path)
        if not isinstance(mix, bool):
            raise TypeError(f"mix must be True or False, not {type(mix).__name__}")
        self._source = choose_source(device, application) or DEFAULT_OUTPUT
        # The microphone's device id ("": the default input), or None: no microphone.
        self._microphone = choose_microphone(microphone)
        if mix and self._microphone is None:
            raise ValueError("mix=True adds the microphone to the system side: give a microphone too")
        self._mix = mix
        self._requested_samplerate = samplerate
        self._requested_channels = channels
        self._blocksize = blocksize
        # The session's own file (the device-format WAV), or the file written from the
        # converted blocks.
        self._native_path = ""
        self._file: ConvertedFile | None = None
        # Seconds of audio after which the file ends (see `_end_file_after`).
        self._file_seconds: float | None = None
        if checked_path is not None:
            chosen = file_format(checked_path, format, subtype)
            if written_natively(chosen, samplerate, channels) and not mix:
                self._native_path = checked_path
            else:
                self._file = ConvertedFile(checked_path, chosen)
        elif format is not None or subtype is not None:
            raise ValueError("format and subtype are for a file: give a path too")
        self._read_by_consumer = True
        self._session: CaptureSession | CallSession | None = None
        # With a converted file, its thread reads the session and queues what it read
        # for the consumer here.
        self._queue: BlockQueue | None = None
        self._converter: BlockConverter | None = None
        self._started = False
        self._closed = False
        self._drop_warned = False
        self._gap_warned = False
        # Converted frames not handed out yet, and whether nothing more will come (the
        # resampler's tail is then in `_pending`).
        self._pending: list[np.ndarray] = []
        self._pending_frames = 0
        self._finished = False
        # One consumer call at a time: the conversion keeps state between blocks.
        self._consumer_lock = threading.Lock()

    # -- lifecycle -------------------------------------------------------------------

    def _end_file_after(self, seconds: float) -> None:
        """Makes the file hold the first `seconds` of audio only, round(seconds *
        samplerate) frames, the length `record()` and the command line hand out.
        Before `start()`."""
        self._file_seconds = seconds

    def _without_consumer(self) -> None:
        """Nothing will read this stream (the command line, which only writes its file
        and shows its levels): the session keeps nothing for a reader. Before `start()`."""
        self._read_by_consumer = False

    def start(self) -> Stream:
        """Opens the source and starts capturing; the first block can be read as soon as
        the device delivers it. A start that fails raises CaptureError (ValueError or
        RuntimeError for a file that cannot be made) and leaves the stream closed."""
        if self._closed:
            raise RuntimeError("The stream is closed")
        if self._started:
            raise RuntimeError("Already recording")
        source = self._source
        keep_blocks = self._read_by_consumer or self._file is not None
        # A converted file's thread must get every block: only the consumer's queue drops.
        queue_seconds = self._max_queue_seconds if self._file is None else float("inf")
        # The session takes the path's bytes as they are, so a name that is not in the
        # file system's encoding (a str with surrogate escapes) is written too.
        native_path = os.fsencode(self._native_path)
        file_seconds = None if self._native_path == "" else self._file_seconds
        try:
            session: CaptureSession | CallSession
            if self._microphone is None:
                session = CaptureSession(source.kind, source.device_id, source.process_id, queue_seconds,
                                         self._reconnect_timeout, native_path, file_seconds, keep_blocks)
            else:
                session = CallSession(source.kind, source.device_id, source.process_id, self._microphone,
                                      queue_seconds, self._reconnect_timeout, native_path, file_seconds,
                                      keep_blocks)
            self._session = session
            self._started = True
            try:
                session.start()
            except RuntimeError as error:
                if session.reason is None:  # not the session's own failure: passes unchanged
                    raise
                raise CaptureError(str(error), session.reason, session.code) from None
            _remember_recording(self)
            self._converter = self._make_converter()
            if self._file is not None:
                if self._read_by_consumer:
                    self._queue = BlockQueue(self._max_queue_seconds, session.samplerate, session.channels)
                queue = self._queue
                self._file.open(session, self.samplerate, self._make_converter(), self._file_frames(),
                                None if queue is None else queue.put, None if queue is None else queue.close)
        except BaseException:
            self.close()
            raise
        return self

    def _make_converter(self) -> BlockConverter:
        """A converter from the session's frames to the stream's, once it is started."""
        session = self._session
        assert session is not None
        samplerate = self._requested_samplerate or session.samplerate
        if isinstance(session, CallSession):
            return CallConverter(session.samplerate, session.system_channels, session.microphone_channels,
                                 samplerate, self._requested_channels, self._mix)
        return Converter(session.samplerate, session.channels, samplerate,
                         self._requested_channels or session.channels)

    def close(self) -> None:
        """Stops capturing and completes the file; what was captured can still be read.
        Raises a RuntimeError when writing a converted file failed (a failure of the
        capture, which the file survives complete up to it, is raised by `read()` and
        iteration, not here)."""
        if self._closed:
            return
        self._closed = True
        _recording_streams.discard(self)
        session = self._session
        try:
            if session is not None:
                session.stop()
        finally:
            try:
                if self._file is not None:
                    self._file.close()
            finally:
                self._warn_if_dropped()

    def __del__(self) -> None:
        # A stream nobody holds any more stops capturing: its file's thread then
        # completes the file, and the session its WAV.
        session = getattr(self, "_session", None)
        if session is not None and not self._closed:
            try:
                session.stop()
            except RuntimeError:  # a forked child's: it records in the parent
                pass

    def _detach_after_fork(self) -> None:
        """In the child of a fork: the recording and its file are the parent's, which goes
        on with them. The stream here is closed without stopping, writing or completing
        anything; what it had converted can still be read. Its locks may have been held
        by threads that the child does not have."""
        self._closed = True
        self._finished = True
        # An inherited session refuses every call, and its destruction leaves the
        # parent's capture alone.
        self._session = None
        if self._file is not None:
            self._file.detach()
        self._queue = None
        self._consumer_lock = threading.Lock()

    def _file_frames(self) -> int | None:
        """The frames the file ends after, once the format is known; None: no end."""
        if self._file_seconds is None or self._session is None:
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

    # -- formats and state -----------------------------------------------------------

    @property
    def samplerate(self) -> int:
        """The sample rate the consumer gets."""
        return self._requested_samplerate or self._started_session().samplerate

    @property
    def channels(self) -> int:
        """The channel count the consumer gets (both sides' together, unless mixed)."""
        self._started_session()
        assert self._converter is not None
        return self._converter.channels

    @property
    def tracks(self) -> dict[str, list[int]]:
        """Which columns of each block hold what: {"system": [...]} for a stream without
        a microphone, {"system": [...], "microphone": [...]} for both sides of a call,
        {"mix": [...]} for both sides added into one track."""
        channels = self.channels
        if self._microphone is None:
            return {"system": list(range(channels))}
        if self._mix:
            return {"mix": list(range(channels))}
        assert isinstance(self._converter, CallConverter)
        system = self._converter.system_channels
        return {"system": list(range(system)), "microphone": list(range(system, channels))}

    @property
    def device_samplerate(self) -> int:
        return self._started_session().samplerate

    @property
    def device_channels(self) -> int:
        return self._started_session().channels

    @property
    def blocksize(self) -> int | None:
        return self._blocksize

    @property
    def frames_dropped(self) -> int:
        """Device frames lost because the queue was full."""
        session = self._session
        dropped = 0 if session is None else session.frames_dropped
        return dropped + (0 if self._queue is None else self._queue.dropped_frames)

    @property
    def state(self) -> str:
        """'idle' before `start()`, then 'running', 'reconnecting' (the source was lost
        and is being reopened), 'stopped' (closed) or 'failed' (see CaptureError)."""
        session = self._session
        return "idle" if session is None else session.state

    @property
    def gaps(self) -> list[tuple[int, int]]:
        """(start, length) in the stream's frames of each stretch of silence that
        stands for time the capture lost (a server restart, a device switch, a stall);
        for both sides of a call, of either side (`track_gaps` tells which)."""
        return sorted(gap for gaps in self.track_gaps.values() for gap in gaps)

    @property
    def track_gaps(self) -> dict[str, list[tuple[int, int]]]:
        """The gaps of each side, "system" and (for a call) "microphone": a gap of one
        side is silence on that side only."""
        session = self._session
        if session is None:
            return {}
        ratio = self.samplerate / session.samplerate
        if isinstance(session, CallSession):
            sides: dict[str, list[tuple[int, int]]] = {"system": [], "microphone": []}
            for side, start, frames in session.gaps:
                sides[side].append((round(start * ratio), round(frames * ratio)))
            return sides
        return {"system": [(round(start * ratio), round(frames * ratio)) for start, frames in session.gaps]}

    @property
    def start_time(self) -> float | None:
        """The time.monotonic() value at which frame 0 was captured (None until then):
        frame n was captured n / samplerate seconds after it."""
        session = self._session
        return None if session is None else session.start_time

    @property
    def application_streams(self) -> int | None:
        """How many of the application's streams (its sounds playing, one per player it
        runs) are recorded now, while the stream records an application: 0 while the
        application plays nothing. None when the stream records no application, is not
        recording, or the system does not tell (Windows)."""
        session = self._session
        if session is None or self._closed or self._source.kind != "application":
            return None
        return session.application_streams()

    @property
    def closed(self) -> bool:
        return self._closed

    def _started_session(self) -> CaptureSession | CallSession:
        if self._session is None or self._converter is None:
            raise RuntimeError("The stream has not been started")
        return self._session

    def _levels(self) -> tuple[float, float]:
        """Peak and RMS (as magnitudes) of what was captured since the last call."""
        return self._started_session().levels()

    def _captured_seconds(self) -> float:
        session = self._started_session()
        return session.frames_captured / session.samplerate

    def _written_frames(self) -> int:
        """Frames in the stream's format that the file holds so far."""
        session = self._started_session()
        if self._file is not None:
            return self._file.frames
        frames = session.frames_captured
        return frames if self._file_seconds is None else min(frames, round(self._file_seconds * self.samplerate))

    def _failure(self) -> CaptureError | None:
        """The capture's failure, once the session has failed."""
        session = self._session
        if session is None or session.state != "failed":
            return None
        return CaptureError(session.message, session.reason or "capture-failed", session.code)

    # -- reading ---------------------------------------------------------------------

    def read(self, frames: int) -> np.ndarray:
        """Exactly `frames` frames, waiting for them as needed; after `close()`, or once
        the capture has failed, what is left (possibly fewer, or none: after a failure,
        a call with nothing left raises CaptureError)."""
        frames = operator.index(frames)
        if frames < 0:
            raise ValueError(f"frames must not be negative, not {frames}")
        with self._consumer_lock:
            self._started_session()
            while self._pending_frames < frames and self._fill(frames - self._pending_frames):
                pass
            self._warn_if_dropped()
            if self._pending_frames == 0 and frames:
                self._raise_failure()
            return self._take(frames)

    def __iter__(self) -> Iterator[np.ndarray]:
        return self

    def __next__(self) -> np.ndarray:
        """The next block: `blocksize` frames (the last one after `close()` may be
        shorter), or without a blocksize whatever has arrived since the last one."""
        with self._consumer_lock:
            self._started_session()
            wanted = self._blocksize or 1
            while self._pending_frames < wanted and self._fill(wanted - self._pending_frames):
                pass
            self._warn_if_dropped()
            if self._pending_frames == 0:
                self._raise_failure()
                raise StopIteration
            return self._take(self._blocksize or self._pending_frames)

    def _raise_failure(self) -> None:
        failure = self._failure()
        if failure is not None:
            raise failure

    def _fill(self, frames: int) -> bool:
        """Waits for captured audio (about `frames` more frames of the stream's) and
        converts it into `_pending`. False once nothing more will come."""
        if self._finished:
            return False
        session = self._session
        assert session is not None and self._converter is not None
        data: bytes | bytearray
        if self._queue is not None:
            data, finished = self._queue.take_all()
        else:
            device_frames = -(-frames * session.samplerate // self.samplerate)
            data = session.read(None, device_frames)
            finished = not data
        if data:
            samples = np.frombuffer(data, dtype="<f4").reshape(-1, session.channels)
            self._append(self._converter.convert(samples))
        if finished:
            self._append(self._converter.flush())
            self._finished = True
        self._warn_if_gaps()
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
        if not self._drop_warned and self.frames_dropped:
            self._drop_warned = True
            warnings.warn(
                f"kelvane.Stream dropped {self.frames_dropped} frames: the consumer fell more than "
                "max_queue_seconds behind (frames_dropped keeps counting)",
                RuntimeWarning,
                stacklevel=stacklevel,
            )

    def _warn_if_gaps(self) -> None:
        """Warns once, on the consumer's side, when the capture lost time."""
        if self._gap_warned or self._session is None:
            return
        gaps = self.gaps
        if gaps:
            self._gap_warned = True
            start, frames = gaps[0]
            warnings.warn(
                f"kelvane.Stream lost {frames / self.samplerate:.3f} s of audio at "
                f"{start / self.samplerate:.3f} s (the source went away and came back): that time is "
                "silence in the recording (Stream.gaps lists every gap)",
                RuntimeWarning,
                stacklevel=4,  # the consumer's call of read() or next()
            )


def _detach_streams_after_fork() -> None:
    for stream in list(_recording_streams):
        stream._detach_after_fork()
    _recording_streams.clear()

