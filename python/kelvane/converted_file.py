"""A stream's file in another format than the device's WAV: every captured block,
converted to what the stream hands out and written by a thread of its own.

The thread is the capture session's reader: it takes what the session captured about
ten times a second, writes it, and passes the device's samples on to the stream's
consumer, if it has one (`forward`). So the file holds the whole recording whether the
stream is read or not, and a slow consumer, whose queue drops its oldest blocks, takes
nothing from the file.
"""

from __future__ import annotations

import math
import os
import threading
from collections.abc import Callable
from typing import TYPE_CHECKING

import numpy as np

from kelvane.audio_file import AudioFileWriter, FileFormat
from kelvane.conversion import BlockConverter

if TYPE_CHECKING:
    from kelvane._kelvane_sources import CallSession, CaptureSession

# The thread takes what the session captured in pieces of this many seconds.
READ_SECONDS = 0.1


class ConvertedFile:
    def __init__(self, path: str | os.PathLike[str], chosen: FileFormat) -> None:
        self._path = os.fspath(path)
        self._format = chosen
        self._thread: threading.Thread | None = None
        self._error: RuntimeError | None = None
        self.frames = 0  # written so far
        # The file's (device, inode) once created: how a forked child finds it among its
        # open descriptors.
        self._identity: tuple[int, int] | None = None

    def open(self, session: CaptureSession | CallSession, samplerate: int, converter: BlockConverter,
             frames: int | None, forward: Callable[[bytes], None] | None,
             finished: Callable[[], None] | None) -> None:
        """Creates the file and starts writing what `session` captures (a started
        session, read by nothing else), converted by `converter` (the file's own), all
        of it or the first `frames` converted frames, until the session ends; `forward` gets every piece read, `finished` is
        called (if given) once nothing more comes. Raises what AudioFileWriter raises (ValueError
        before the file is created)."""
        writer = AudioFileWriter(self._path, samplerate, converter.channels, self._format)
        created = os.stat(self._path)
        self._identity = (created.st_dev, created.st_ino)
        self._thread = threading.Thread(
            target=self._write_all, args=(session, writer, converter, frames, forward, finished),
            name="kelvane file writer", daemon=True,
        )
        self._thread.start()

    def _write_all(self, session: CaptureSession | CallSession, writer: AudioFileWriter, converter: BlockConverter,
                   frames: int | None, forward: Callable[[bytes], None] | None,
                   finished: Callable[[], None] | None) -> None:
        left = math.inf if frames is None else frames
        piece = max(1, round(session.samplerate * READ_SECONDS))
        try:
            while True:
                data = session.read(None, piece)
                if not data:  # the session has ended and all it captured was read
                    if self._error is None:
                        self._write_part(writer, converter.flush(), left)
                    break
                if forward is not None:
                    forward(data)
                if self._error is None and left > 0:
                    try:
                        samples = np.frombuffer(data, dtype="<f4").reshape(-1, session.channels)
                        left = self._write_part(writer, converter.convert(samples), left)
                    except RuntimeError as error:
                        # A failed write (a full disk) ends the file where it is; the
                        # stream goes on, and closing raises the error.
                        self._error = error
        except RuntimeError as error:  # the session refused the read (a forked child's)
            self._error = self._error or error
        finally:
            try:
                writer.close()
            except RuntimeError as error:
                self._error = self._error or error
            if finished is not None:
                finished()

    def _write_part(self, writer: AudioFileWriter, block: np.ndarray, left: float) -> float:
        """Writes what of `block` fits in the `left` frames; returns what is left then."""
        if left < len(block):
            block = block[:int(left)]
        writer.write(block)
        self.frames += len(block)
        return left - len(block)

    def detach(self) -> None:
        """In a child forked while the file is written: the file is the parent's, which
        goes on writing it through descriptors shared with this process (one file offset).
        Every descriptor of it here is pointed at the null device, so that nothing done
        here (a close, a finaliser, the header written on closing) reaches the file;
        then it is let go without being completed."""
        if self._identity is not None:
            point_at_null_device(self._identity)
        self._thread = None
        self._error = None

    def close(self) -> None:
        """Waits until the file is complete (the session must have been stopped or have
        ended); raises the RuntimeError of a failed write."""
        if self._thread is not None:
            self._thread.join()
        if self._error is not None:
            raise self._error


def point_at_null_device(identity: tuple[int, int]) -> None:
    """Points every descriptor of this process that is open on the file with this
    (device, inode) at the null device instead."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        for name in os.listdir("/proc/self/fd"):
            descriptor = int(name)
            try:
                status = os.fstat(descriptor)
            except OSError:  # the listing's own descriptor, closed by now
                continue
            if (status.st_dev, status.st_ino) == identity:
                os.dup2(null, descriptor, inheritable=os.get_inheritable(descriptor))
    finally:
        os.close(null)
