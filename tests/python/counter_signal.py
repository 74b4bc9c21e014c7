"""A counter-coded stereo float32 signal: every frame carries its own number, so a
recording can be checked for lost, repeated or reordered frames.

Frame n holds the two levels k0 / 32768 and k1 / 32768 with k0 = 2 + n % 32766 and
k1 = 2 + (n // 32766) % 32766: both are exact in float32 and come back from a float32
sink's monitor bit for bit. The recorder's 16-bit file writes k / 32768 as k - 1
(x * 32767, truncated), so the levels stay apart from silence (0) in the file too;
a 24-bit file (of any encoder) holds k * 256 give or take one.
The code repeats after 32766 ** 2 frames (over six hours at 48 kHz).
"""

from __future__ import annotations

import numpy as np

RADIX = 32766
SCALE = 32768.0


def frames(first: int, count: int) -> np.ndarray:
    """Frames first .. first + count - 1 as interleaved little-endian float32."""
    n = np.arange(first, first + count, dtype=np.int64)
    out = np.empty((count, 2), dtype="<f4")
    out[:, 0] = (2 + n % RADIX) / SCALE
    out[:, 1] = (2 + (n // RADIX) % RADIX) / SCALE
    return out.reshape(-1)


def _numbers(k0: np.ndarray, k1: np.ndarray) -> np.ndarray:
    """Frame numbers of the frames whose two codes are valid; others are dropped."""
    valid = (k0 >= 2) & (k0 < 2 + RADIX) & (k1 >= 2) & (k1 < 2 + RADIX)
    return (k0[valid] - 2) + RADIX * (k1[valid] - 2)


def numbers_from_float(samples: np.ndarray) -> np.ndarray:
    """Frame numbers found in interleaved stereo float32 samples (silence skipped)."""
    pairs = np.asarray(samples, dtype=np.float32).reshape(-1, 2).astype(np.float64) * SCALE
    k = np.rint(pairs).astype(np.int64)
    exact = np.all(k == pairs, axis=1)
    return _numbers(np.where(exact, k[:, 0], 0), np.where(exact, k[:, 1], 0))


def numbers_from_pcm16(samples: np.ndarray) -> np.ndarray:
    """Frame numbers found in the recorder's interleaved stereo 16-bit samples."""
    pairs = np.asarray(samples, dtype=np.int64).reshape(-1, 2) + 1
    return _numbers(pairs[:, 0], pairs[:, 1])


def numbers_from_pcm24(samples: np.ndarray) -> np.ndarray:
    """Frame numbers found in interleaved stereo 24-bit samples, written by any
    encoder: k / 32768 is k * 256 give or take one, whether it scales by 2 ** 23 or
    2 ** 23 - 1 and rounds or truncates."""
    pairs = np.rint(np.asarray(samples, dtype=np.int64).reshape(-1, 2) / 256).astype(np.int64)
    return _numbers(pairs[:, 0], pairs[:, 1])


def continuity(numbers: np.ndarray) -> dict:
    """What a run of frame numbers says: first, last, frames found, gaps (and the frames
    missing in them) and repeated or reordered frames."""
    if len(numbers) == 0:
        return {"first": None, "last": None, "found": 0, "gaps": 0, "missing": 0, "backwards": 0}
    steps = np.diff(numbers)
    return {
        "first": int(numbers[0]),
        "last": int(numbers[-1]),
        "found": int(len(numbers)),
        "gaps": int(np.count_nonzero(steps > 1)),
        "missing": int(np.sum(steps[steps > 1] - 1)),
        "backwards": int(np.count_nonzero(steps < 1)),
    }
