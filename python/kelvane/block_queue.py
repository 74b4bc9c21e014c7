"""A bounded queue between a stream's file thread and its consumer.

The file thread, which reads the capture session, puts each piece it has read; a slow
consumer never holds it up. When the queue is over its capacity it drops its oldest
pieces and counts their frames.
"""

from __future__ import annotations

import collections
import threading

FLOAT32_BYTES = 4


class BlockQueue:
    """Pieces of interleaved little-endian float32 samples, oldest first."""

    def __init__(self, max_seconds: float, samplerate: int, channels: int) -> None:
        self._channels = channels
        self._blocks: collections.deque[bytes] = collections.deque()
        self._queued_bytes = 0
        # A float, so that an unbounded queue (infinite seconds) needs no case.
        self._capacity_bytes = max_seconds * samplerate * channels * FLOAT32_BYTES
        self._dropped_samples = 0
        self._closed = False
        self._changed = threading.Condition(threading.Lock())

    def put(self, block: bytes) -> None:
        with self._changed:
            if self._closed:
                return
            self._blocks.append(block)
            self._queued_bytes += len(block)
            # The newest block always stays, even when it alone is over the capacity.
            while self._queued_bytes > self._capacity_bytes and len(self._blocks) > 1:
                oldest = self._blocks.popleft()
                self._queued_bytes -= len(oldest)
                self._dropped_samples += len(oldest) // FLOAT32_BYTES
            self._changed.notify_all()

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
            return self._dropped_samples // self._channels
