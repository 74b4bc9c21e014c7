"""Conversion of captured audio to the channel count and sample rate a consumer asks for.

`channels=1` averages the device's channels; the device's own count passes through,
and a mono device's channel is copied into as many as asked. A sample rate other than
the device's is converted with soxr's streaming resampler, which keeps its state from
one block to the next. Both sides of a call are converted each on its own
(`CallConverter`), then put side by side or added into one track.
"""

from __future__ import annotations

from typing import Protocol

import numpy as np

# The sample rates a consumer may ask for: from telephone-grade audio up to the highest
# rate audio interfaces and file formats use. Far beyond it soxr spends seconds on each
# block and no file format or consumer can use the result.
MIN_SAMPLERATE = 1000
MAX_SAMPLERATE = 768_000

# soxr is one of the package's dependencies; an environment can still lack it (a
# package directory imported without being installed, a --no-deps install).
RESAMPLE_INSTALL_HINT = "resampling to another sample rate needs the soxr package: pip install soxr"


def check_samplerate(samplerate: int) -> None:
    """Raises ValueError for a rate outside MIN_SAMPLERATE..MAX_SAMPLERATE."""
    if not MIN_SAMPLERATE <= samplerate <= MAX_SAMPLERATE:
        raise ValueError(
            f"samplerate={samplerate} is not supported: ask for {MIN_SAMPLERATE} to {MAX_SAMPLERATE} Hz"
        )


def supported_channels(device_channels: int) -> list[int]:
    return sorted({1, device_channels})


def check_channels(channels: int, device_channels: int) -> None:
    """Raises ValueError when `channels` cannot be made from the device's channels."""
    supported = supported_channels(device_channels)
    if channels not in supported and device_channels != 1:
        choices = " or ".join(str(count) for count in supported)
        raise ValueError(
            f"channels={channels} is not supported: the device records {device_channels} "
            f"channel(s); ask for {choices} (1 averages the device's channels)"
        )


def channel_average(samples: np.ndarray) -> np.ndarray:
    """The average of the channels as one column, added column by column: for up to 7
    channels the same sums in the same order as `samples.mean(axis=1)` (beyond, numpy
    adds pairwise and the last bit may differ), at a twentieth of its cost on short rows
    (48 kHz stereo: 0.03 ms a second of audio instead of 0.54)."""
    total = samples[:, 0].astype(np.float32, copy=True)
    for column in range(1, samples.shape[1]):
        total += samples[:, column]
    total /= np.float32(samples.shape[1])
    return total[:, np.newaxis]


class BlockConverter(Protocol):
    """What turns captured blocks into the consumer's: a `Converter` or a `CallConverter`."""

    channels: int

    def convert(self, samples: np.ndarray) -> np.ndarray: ...

    def flush(self) -> np.ndarray: ...


class Resampler(Protocol):
    def resample_chunk(self, x: np.ndarray, last: bool = False) -> np.ndarray: ...


def make_resampler(from_rate: int, to_rate: int, channels: int) -> Resampler:
    """soxr's streaming resampler; ImportError with the way to install it if missing."""
    try:
        import soxr  # type: ignore[import-untyped]
    except ImportError as missing:
        raise ImportError(RESAMPLE_INSTALL_HINT) from missing
    resampler: Resampler = soxr.ResampleStream(from_rate, to_rate, channels, dtype="float32")
    return resampler


class Converter:
    """Turns (frames, device_channels) float32 arrays into (frames, channels) float32
    arrays at `samplerate`, block after block."""

    def __init__(self, device_samplerate: int, device_channels: int, samplerate: int, channels: int) -> None:
        check_channels(channels, device_channels)
        self.channels = channels
        self._mix_down = channels == 1 and device_channels != 1
        self._copies = channels if device_channels == 1 and channels != 1 else 1
        self._channels = channels
        self._resampler: Resampler | None = None
        if samplerate != device_samplerate:
            # A mono device's channel is resampled once, then copied.
            self._resampler = make_resampler(device_samplerate, samplerate, channels // self._copies)

    def convert(self, samples: np.ndarray) -> np.ndarray:
        if self._mix_down:
            samples = channel_average(samples)
        if self._resampler is not None:
            samples = self._resampler.resample_chunk(samples)
        if self._copies != 1:
            samples = np.repeat(samples, self._copies, axis=1)
        return np.ascontiguousarray(samples, dtype=np.float32)

    def flush(self) -> np.ndarray:
        """What the resampler still holds at the end of the stream."""
        if self._resampler is None:
            return np.empty((0, self._channels), dtype=np.float32)
        resampled_channels = self._channels // self._copies
        tail = self._resampler.resample_chunk(np.empty((0, resampled_channels), dtype=np.float32), last=True)
        self._resampler = None
        if self._copies != 1:
            tail = np.repeat(tail, self._copies, axis=1)
        return np.ascontiguousarray(tail, dtype=np.float32)


class CallConverter:
    """Turns the frames of both sides of a call (the system's `system_channels`
    columns, then the microphone's `microphone_channels`) into `channels` columns of
    each side at `samplerate`, side by side, or with `mix` added into one track of
    `channels` columns."""

    def __init__(self, device_samplerate: int, system_channels: int, microphone_channels: int,
                 samplerate: int, channels: int | None, mix: bool) -> None:
        if mix:
            system_out = microphone_out = channels or system_channels
        else:
            system_out = channels or system_channels
            microphone_out = channels or microphone_channels
        self._system_channels = system_channels
        self._mix = mix
        try:
            self._system = Converter(device_samplerate, system_channels, samplerate, system_out)
        except ValueError as refused:
            raise ValueError(f"the system side: {refused}") from None
        try:
            self._microphone = Converter(device_samplerate, microphone_channels, samplerate, microphone_out)
        except ValueError as refused:
            raise ValueError(f"the microphone: {refused}") from None
        self.channels = system_out if mix else system_out + microphone_out
        self.system_channels = system_out

    def convert(self, samples: np.ndarray) -> np.ndarray:
        return self._joined(self._system.convert(samples[:, :self._system_channels]),
                            self._microphone.convert(samples[:, self._system_channels:]))

    def flush(self) -> np.ndarray:
        return self._joined(self._system.flush(), self._microphone.flush())

    def _joined(self, system: np.ndarray, microphone: np.ndarray) -> np.ndarray:
        # Both sides are resampled alike from blocks of one length: their lengths agree.
        if self._mix:
            return np.ascontiguousarray(system + microphone, dtype=np.float32)
        return np.ascontiguousarray(np.concatenate((system, microphone), axis=1), dtype=np.float32)
