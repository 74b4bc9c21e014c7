"""The native recorder's WAV file, cut to a length after the recording.

The native recorder writes every block it captures, from its start to its stop; a
recording of a fixed length (`record()`, the command line's `--seconds`) keeps the
first frames only. Its file is a 16-bit PCM RIFF/WAVE file with a 44-byte header, the
samples right after it: cutting it is a shorter file and two smaller sizes.
"""

from __future__ import annotations

import os

HEADER_BYTES = 44
RIFF_SIZE_AT = 4
CHANNELS_AT = 22
DATA_SIZE_AT = 40
BYTES_PER_SAMPLE = 2


def cut_native_wav(path: str | os.PathLike[str], frames: int) -> None:
    """Makes the file hold at most its first `frames` frames. A file that is not a
    regular file (a device, a pipe) or holds no more is left as it is."""
    if not os.path.isfile(path):
        return
    with open(path, "r+b") as file:
        header = file.read(HEADER_BYTES)
        if len(header) < HEADER_BYTES or header[:4] != b"RIFF" or header[36:40] != b"data":
            return
        channels = int.from_bytes(header[CHANNELS_AT:CHANNELS_AT + 2], "little")
        data_bytes = int.from_bytes(header[DATA_SIZE_AT:DATA_SIZE_AT + 4], "little")
        kept = frames * channels * BYTES_PER_SAMPLE
        if kept >= data_bytes:
            return
        file.truncate(HEADER_BYTES + kept)
        file.seek(RIFF_SIZE_AT)
        file.write((HEADER_BYTES - 8 + kept).to_bytes(4, "little"))
        file.seek(DATA_SIZE_AT)
        file.write(kept.to_bytes(4, "little"))
