"""A stream's file in another format than the device's WAV: every captured block,
converted to what the stream hands out and written by a thread of its own.

The capture thread only queues each block (`put`), as it does for the consumer; the
file's thread converts and writes them. So the file holds the whole recording whether
the stream is read or not, and a slow consumer, whose queue drops its oldest blocks,
takes nothing from the file.
"""

from __future__ import annotations

import math
import os
import threading

import numpy as np

from kelvane.audio_file import AudioFileWriter, FileFormat
from kelvane.block_queue import BlockQueue, DeviceFormat
from kelvane.conversion import Converter


class ConvertedFile:
    def __init__(self, path: str | os.PathLike[str], chosen: FileFormat) -> None:
        self._path = os.fspath(path)
        self._format = chosen
        # Unbounded: the thread keeps up with the capture (encoding takes a few percent
        # of a core at most), and what it has not written yet must not be dropped.
        self._queue = BlockQueue(math.inf)
        self._writer: AudioFileWriter | None = None
        self._thread: threading.Thread | None = None
        self._error: RuntimeError | None = None
        # The file's (device, inode) once created: how a forked child finds it among its
        # open descriptors.
        self._identity: tuple[int, int] | None = None

    def put(self, block: bytes, sample_count: int, channels: int, sample_rate: float) -> None:
        """Runs on the capture thread: only queues the block."""
        self._queue.put(block, sample_count, channels, sample_rate)

    def open(self, device: DeviceFormat, samplerate: int, channels: int, frames: int | None = None) -> None:
        """Creates the file and starts writing, from the first block captured on, all of
        them or the first `frames` converted frames. Raises what AudioFileWriter raises
        (ValueError before the file is created)."""
        converter = Converter(device.samplerate, device.channels, samplerate, channels)
        self._writer = AudioFileWriter(self._path, samplerate, channels, self._format)
        created = os.stat(self._path)
        self._identity = (created.st_dev, created.st_ino)
        self._thread = threading.Thread(
            target=self._write_all, args=(self._writer, converter, device.channels, frames),
            name="kelvane file writer", daemon=True,
        )
        self._thread.start()

    def _write_all(self, writer: AudioFileWriter, converter: Converter, device_channels: int,
                   frames: int | None) -> None:
        left = math.inf if frames is None else frames
        try:
            while left > 0:
                data, finished = self._queue.take_all()
                if data:
                    samples = np.frombuffer(data, dtype="<f4").reshape(-1, device_channels)
                    left = self._write_part(writer, converter.convert(samples), left)
                if finished:
                    self._write_part(writer, converter.flush(), left)
                    return
            self._queue.close()  # the file is full: blocks are no longer taken in
        except RuntimeError as error:
            # A failed write (a full disk) ends the file where it is; the stream goes on,
            # and closing raises the error. Blocks are no longer taken in.
            self._error = error
            self._queue.close()

    def detach(self) -> None:
        """In a child forked while the file is written: the file is the parent's, which
        goes on writing it through descriptors shared with this process (one file offset).
        Every descriptor of it here is pointed at the null device, so that nothing done
        here (a close, a finaliser, the header written on closing) reaches the file;
        then it is let go without being completed."""
        if self._identity is not None:
            point_at_null_device(self._identity)
        self._writer = None
        self._thread = None
        self._error = None
        self._queue = BlockQueue(math.inf)
        self._queue.close()

    @staticmethod
    def _write_part(writer: AudioFileWriter, block: np.ndarray, left: float) -> float:
        """Writes what of `block` fits in the `left` frames; returns what is left then."""
        if left < len(block):
            block = block[:int(left)]
        writer.write(block)
        return left - len(block)

    def close(self) -> None:
        """Writes what is still queued and completes the file; raises the RuntimeError of
        a failed write."""
        self._queue.close()
        if self._thread is not None:
            self._thread.join()
        writer, self._writer = self._writer, None
        if writer is not None:
            try:
                writer.close()
            except RuntimeError:
                if self._error is None:  # else the error to report is the first one
                    raise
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
