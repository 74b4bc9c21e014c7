"""A bounded queue between the capture thread and the consumer of a stream.

The capture thread calls `put` once per captured block; it only appends the block
and returns, so a slow consumer never holds the capture up. When the queue is over
its capacity it drops its oldest blocks and counts their frames.
"""

from __future__ import annotations

import collections
import threading

FLOAT32_BYTES = 4


class DeviceFormat:
    """The sample rate and channel count of the device, as the blocks carry them."""

    __slots__ = ("samplerate", "channels")

    def __init__(self, samplerate: int, channels: int) -> None:
        self.samplerate = samplerate
        self.channels = channels


class BlockQueue:
    """Blocks of interleaved little-endian float32 samples, oldest first."""

    def __init__(self, max_seconds: float) -> None:
        self._max_seconds = max_seconds
        self._blocks: collections.deque[bytes] = collections.deque()
        self._queued_bytes = 0
        self._capacity_bytes = 0.0
        self._dropped_samples = 0
        self._format: DeviceFormat | None = None
        self._closed = False
        self._changed = threading.Condition(threading.Lock())

    def put(self, block: bytes, sample_count: int, channels: int, sample_rate: float) -> None:
        """The recorder's sample callback: runs on the capture thread."""
        with self._changed:
            if self._closed:
                return
            if self._format is None:
                self._format = DeviceFormat(int(sample_rate), channels)
                # A float, so that an unbounded queue (infinite seconds) needs no case.
                self._capacity_bytes = self._max_seconds * sample_rate * channels * FLOAT32_BYTES
            self._blocks.append(block)
            self._queued_bytes += len(block)
            # The newest block always stays, even when it alone is over the capacity.
            while self._queued_bytes > self._capacity_bytes and len(self._blocks) > 1:
                oldest = self._blocks.popleft()
                self._queued_bytes -= len(oldest)
                self._dropped_samples += len(oldest) // FLOAT32_BYTES
            self._changed.notify_all()

    def wait_for_format(self, timeout: float) -> DeviceFormat | None:
        """The device format once the first block has come; None after `timeout`
        seconds without one, or when the queue was closed first."""
        with self._changed:
            self._changed.wait_for(lambda: self._format is not None or self._closed, timeout)
            return self._format

    def take_all(self) -> tuple[bytearray, bool]:
        """Every queued block, joined into one writable buffer, and whether the queue is
        closed and now empty. Waits until there is a block or the queue is closed."""
        with self._changed:
            while not self._blocks and not self._closed:
                self._changed.wait()
            blocks = list(self._blocks)
            self._blocks.clear()
            self._queued_bytes = 0
            finished = self._closed
        return bytearray().join(blocks), finished

    def close(self) -> None:
        """No blocks are taken in from now on; waiting consumers wake up."""
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    @property
    def dropped_frames(self) -> int:
        with self._changed:
            if self._format is None:
                return 0
            return self._dropped_samples // self._format.channels
