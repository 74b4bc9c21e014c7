"""Audio files written from float32 blocks: WAV by the package's own writer; FLAC, Ogg Vorbis, Opus, MP3 through soundfile (libsndfile).

    fmt = file_format("talk.flac")                 # from the suffix; ValueError if none fits
    with AudioFileWriter("talk.flac", 48000, 2, fmt) as writer:
        writer.write(block)                        # float32, shape (frames, channels)

`file_format` and `check_writable` refuse what cannot be written before anything is
created, so a refused recording leaves no file behind. A WAV file of 16, 24 or 32-bit
PCM or float samples is written by the package's own writer (_kelvane_sources): the
header that every reader knows for its format (WAVE_FORMAT_PCM for 16-bit mono and
stereo), a plain RIFF/WAVE file unless it grows past 4 GiB, then RF64. Other WAV
subtypes are opened as RF64 with libsndfile's automatic downgrade. The writer keeps
every format readable as it grows, so a process killed in the middle leaves a file
that soundfile reads (see AudioFileWriter).
"""

from __future__ import annotations

import io
import os
import sys
from types import ModuleType, TracebackType
from typing import TYPE_CHECKING, Any, BinaryIO, NamedTuple

from kelvane.arguments import file_path

if TYPE_CHECKING:  # the command line's device-format WAV never loads numpy
    import numpy as np

SOUNDFILE_INSTALL_HINT = "writing audio files needs the soundfile package: pip install soundfile"

# The format each suffix stands for: libsndfile's major format and subtype.
SUFFIX_FORMATS = {
    ".wav": ("WAV", "PCM_16"),
    ".flac": ("FLAC", "PCM_16"),
    ".ogg": ("OGG", "VORBIS"),
    ".opus": ("OGG", "OPUS"),
    ".mp3": ("MP3", "MPEG_LAYER_III"),
    ".raw": ("RAW", "PCM_16"),
}

# Raw samples carry no header that would say their byte order: they are written
# little-endian, the order of every machine the package runs on and of what pipe
# readers (parec, sox, ffmpeg's s16le and f32le) take by default.
RAW_ENDIAN = "LITTLE"

# libvorbis, set up for a higher rate, crashes the process (libsndfile 1.2.2) instead of
# refusing, so that rate is refused here first.
VORBIS_MAX_SAMPLERATE = 200_000

# libsndfile's compression level for a constant 128 kbps MP3 (its scale runs from 320
# kbps at 0 down to 32 kbps at 1; below 32 kHz it picks a lower rate).
MP3_COMPRESSION_LEVEL = 2 / 3

# libsndfile commands that python-soundfile has no method for (values of sndfile.h).
SFC_UPDATE_HEADER_NOW = 0x1060
SFC_RF64_AUTO_DOWNGRADE = 0x1210
SFC_SET_OGG_PAGE_LATENCY_MS = 0x1302

# The longest stretch of Opus audio libsndfile keeps before it writes a page (its own
# default: 1000 ms), which is what a killed process loses of an Opus file. A page
# header costs 27 bytes or so.
OPUS_PAGE_MILLISECONDS = 250.0


def soundfile_path(path: str) -> str | bytes:
    """`path` as soundfile opens it: on Windows a str (opened through the wide-character
    call), elsewhere its bytes (soundfile would encode a str strictly, and refuse one
    with surrogate escapes, a name that is not in the file system's encoding)."""
    return path if sys.platform == "win32" else os.fsencode(path)


def soundfile_module() -> ModuleType:
    """soundfile, or an ImportError saying how to install it (also when the module is
    there but finds no libsndfile)."""
    try:
        import soundfile  # type: ignore[import-untyped]
    except (ImportError, OSError) as missing:
        raise ImportError(f"{SOUNDFILE_INSTALL_HINT} ({missing})") from missing
    module: ModuleType = soundfile
    return module


class FileFormat(NamedTuple):
    """libsndfile's names of a file format and its sample encoding."""

    format: str
    subtype: str

    def __str__(self) -> str:
        return f"{self.format}/{self.subtype}"


# What the capture session writes: 16-bit PCM WAV in the device's format.
NATIVE_FILE_FORMAT = FileFormat("WAV", "PCM_16")


def file_format(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes], format: str | None = None, subtype: str | None = None
) -> FileFormat:
    """The format to write `path` in: `format` (a suffix's name such as "flac" or "opus",
    or any major format of libsndfile) or else the one the path's suffix names, with
    `subtype` or that format's default (16-bit PCM for WAV and FLAC). ValueError for a
    suffix or name that names no format, or a subtype the format cannot hold."""
    suffixes = ", ".join(SUFFIX_FORMATS)
    if format is None and subtype is None and os.path.splitext(os.fsdecode(path))[1].lower() == ".wav":
        # The package's own WAV writers write it: soundfile (and numpy) are not needed.
        return NATIVE_FILE_FORMAT
    soundfile = soundfile_module()
    if format is None:
        suffix = os.path.splitext(os.fsdecode(path))[1].lower()
        if suffix not in SUFFIX_FORMATS:
            raise ValueError(
                f"cannot tell the file format from the suffix {suffix or '(none)'!r} of {os.fsdecode(path)!r}: "
                f"use one of {suffixes}, or name the format"
            )
        major, default_subtype = SUFFIX_FORMATS[suffix]
    elif "." + format.lower() in SUFFIX_FORMATS:
        major, default_subtype = SUFFIX_FORMATS["." + format.lower()]
    elif format.upper() in soundfile.available_formats():
        major = format.upper()
        default_subtype = soundfile.default_subtype(major)
    else:
        raise ValueError(
            f"unknown file format {format!r}: use {', '.join(name[1:] for name in SUFFIX_FORMATS)} "
            f"or one of libsndfile's: {', '.join(sorted(soundfile.available_formats()))}"
        )
    chosen = FileFormat(major, (subtype or default_subtype).upper())
    if not soundfile.check_format(chosen.format, chosen.subtype):
        raise ValueError(
            f"subtype {chosen.subtype}: the {chosen.format} format cannot hold {chosen.subtype} samples; it can hold "
            f"{', '.join(soundfile.available_subtypes(chosen.format))}"
        )
    return chosen


# The WAV subtypes the package's own WAV writer takes.
NATIVE_WAV_SUBTYPES = ("PCM_16", "PCM_24", "PCM_32", "FLOAT")



def written_natively(chosen: FileFormat, samplerate: int | None, channels: int | None) -> bool:
    """Whether the capture session writes the file: a 16-bit WAV with no conversion
    asked for. Every other file is written through soundfile."""
    return chosen == NATIVE_FILE_FORMAT and samplerate is None and channels is None


def opened_as(chosen: FileFormat) -> str:
    """The major format to open: RF64 for a WAV whose subtype RF64 can hold too (it is
    told to stay plain WAV while it is small enough), else the format itself."""
    if chosen.format == "WAV" and soundfile_module().check_format("RF64", chosen.subtype):
        return "RF64"
    return chosen.format


def check_writable(chosen: FileFormat, samplerate: int, channels: int) -> None:
    """ValueError when libsndfile cannot write `chosen` at this rate and channel count
    (Opus takes 8, 12, 16, 24 and 48 kHz, MP3 one or two channels up to 48 kHz, ...).
    Found out by opening such a file in memory, so that no file is created."""
    if chosen.subtype == "VORBIS" and samplerate > VORBIS_MAX_SAMPLERATE:
        reason = f"Vorbis takes at most {VORBIS_MAX_SAMPLERATE} Hz"
    else:
        soundfile = soundfile_module()
        try:
            soundfile.SoundFile(io.BytesIO(), "w", samplerate, channels, chosen.subtype, format=chosen.format).close()
            return
        except soundfile.LibsndfileError as refused:
            reason = f"libsndfile: {refused.error_string}"
    raise ValueError(f"cannot write {channels} channel(s) at {samplerate} Hz as {chosen} ({reason})")


class FlacSampleCount:
    """Keeps the sample count in a FLAC file's STREAMINFO up to date while libFLAC
    encodes: libFLAC writes it only when the file is closed, and libsndfile cannot read
    a file whose count is still 0 ("unknown"), nor one that counts more samples than
    the file holds. The count written is that of the whole FLAC frames on disk."""

    # "fLaC", the metadata block header, then STREAMINFO: the largest block size (in
    # samples) at bytes 10-11; the 36-bit sample count in the low 4 bits of byte 21
    # and bytes 22-25, big-endian.
    HEADER_BYTES = 26

    def __init__(self, path: str) -> None:
        self._file = open(path, "r+b", buffering=0)
        self._header: bytes | None = None

    def update(self, frames_given: int) -> None:
        if self._header is None:
            header = self._file.read(self.HEADER_BYTES)
            if len(header) < self.HEADER_BYTES or header[:4] != b"fLaC":
                return  # the encoder has not written its header yet
            self._header = header
        block = int.from_bytes(self._header[10:12], "big")
        # libFLAC encodes a block once the sample after it has come.
        count = max(frames_given - 1, 0) // block * block
        self._file.seek(21)
        self._file.write(bytes([self._header[21] & 0xF0 | count >> 32]) + (count & 0xFFFFFFFF).to_bytes(4, "big"))

    def close(self) -> None:
        self._file.close()


class AudioFileWriter:
    """An audio file being written from float32 blocks of shape (frames, channels).

    About once per second of audio the file is made readable as it stands: a WAV
    header is brought up to date, and so is a FLAC file's sample count. MP3 is written
    at a constant bitrate, from which a reader tells the length of a file that never
    got its closing header. Ogg pages carry their own positions: an Opus page is written
    every OPUS_PAGE_MILLISECONDS; libvorbis fills a page of about 4 KB first, which at
    ordinary bitrates is a fraction of a second of audio, of silence several seconds.
    """

    def __init__(
        self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], samplerate: int, channels: int,
        chosen: FileFormat,
    ) -> None:
        """Creates the file. ValueError (before creating it) for an empty path or one with
        a NUL, or when the format cannot hold this rate and channel count; RuntimeError
        "Failed to open output file: PATH" when it cannot be created, like the native
        recorder's."""
        self.path = file_path(path)
        check_writable(chosen, samplerate, channels)
        soundfile = soundfile_module()
        self._soundfile = soundfile
        self.frames = 0
        self._refresh_frames = samplerate
        self._frames_since_refresh = 0
        if chosen.format == "WAV" and chosen.subtype in NATIVE_WAV_SUBTYPES:
            # libsndfile writes WAVE_FORMAT_EXTENSIBLE for any WAV that may become RF64,
            # which Python 3.11's wave and older tools cannot read. This writer keeps
            # its header up to date itself and raises the messages above. It takes the
            # path's bytes as they are, as the native recorder does.
            from kelvane._kelvane_sources import WavFileWriter

            self._file: Any = WavFileWriter(os.fsencode(self.path), samplerate, channels, chosen.subtype)
            self._flac_sample_count: FlacSampleCount | None = None
            self._refreshed = False
            return
        major = opened_as(chosen)
        options: dict[str, Any] = {}
        if major == "MP3":
            # 128 kbps (56 kbps below 32 kHz) rather than libsndfile's variable rate.
            options = {"compression_level": MP3_COMPRESSION_LEVEL, "bitrate_mode": "CONSTANT"}
        elif major == "RAW":
            options = {"endian": RAW_ENDIAN}
        try:
            self._file = soundfile.SoundFile(
                soundfile_path(self.path), "w", samplerate, channels, chosen.subtype, format=major, **options
            )
        except soundfile.LibsndfileError as error:
            raise RuntimeError(f"Failed to open output file: {self.path}") from error
        if major == "RF64" and chosen.format == "WAV":
            self._command(SFC_RF64_AUTO_DOWNGRADE, soundfile._ffi.NULL, soundfile._snd.SF_TRUE)
        elif chosen.subtype == "OPUS":
            milliseconds = soundfile._ffi.new("double *", OPUS_PAGE_MILLISECONDS)
            self._command(SFC_SET_OGG_PAGE_LATENCY_MS, milliseconds, soundfile._ffi.sizeof("double"))
        self._flac_sample_count = FlacSampleCount(self.path) if major == "FLAC" else None
        # (Rewriting an Ogg Vorbis header, as the WAV one is, breaks the file.)
        self._refreshed = major in ("WAV", "RF64", "FLAC")

    def write(self, block: np.ndarray) -> None:
        """Appends (frames, channels) samples; RuntimeError "Failed to write output
        file: PATH" when the system refuses them (a full disk)."""
        try:
            self._file.write(block)
        except self._soundfile.LibsndfileError as error:
            raise RuntimeError(f"Failed to write output file: {self.path}") from error
        self.frames += len(block)
        self._frames_since_refresh += len(block)
        if self._refreshed and self._frames_since_refresh >= self._refresh_frames:
            self._refresh()
            self._frames_since_refresh = 0

    def _refresh(self) -> None:
        # libsndfile hands what it encodes straight to the system; only the count of
        # what is there has to be brought up to date.
        if self._flac_sample_count is not None:
            self._flac_sample_count.update(self.frames)
        else:
            self._command(SFC_UPDATE_HEADER_NOW, self._soundfile._ffi.NULL, 0)

    def close(self) -> None:
        """Completes the file (its final header, the encoder's last frames)."""
        if self._flac_sample_count is not None:
            self._flac_sample_count.close()
        try:
            self._file.close()
        except self._soundfile.LibsndfileError as error:
            raise RuntimeError(f"Failed to write output file: {self.path}") from error

    def _command(self, command: int, data: Any, size: int) -> None:
        self._soundfile._snd.sf_command(self._file._file, command, data, size)

    def __enter__(self) -> AudioFileWriter:
        return self

    def __exit__(
        self,
        exception_type: type[BaseException] | None,
        exception: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()


class EncodedBytes:
    """What libsndfile writes to it, kept in memory until taken: a file it can write
    raw samples to without seeking, whatever the samples then go to."""

    def __init__(self) -> None:
        self._pending = bytearray()
        self._position = 0

    def write(self, data: bytes) -> int:
        self._pending += data
        self._position += len(data)
        return len(data)

    def tell(self) -> int:
        return self._position

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        # libsndfile asks where the end is when it opens the file; the end is always here.
        return self._position

    def read(self, size: int = -1) -> bytes:
        return b""

    def take(self) -> bytes:
        taken = bytes(self._pending)
        self._pending.clear()
        return taken


class RawPipeWriter:
    """Raw samples (RAW_ENDIAN, in a subtype of libsndfile's) written to a binary stream
    that may not seek, such as a pipe, and flushed block by block. libsndfile encodes
    each block; what the stream raises (BrokenPipeError once its reader has gone)
    passes unchanged."""

    def __init__(self, output: BinaryIO, samplerate: int, channels: int, subtype: str) -> None:
        """ValueError when the subtype cannot hold this rate and channel count."""
        check_writable(FileFormat("RAW", subtype), samplerate, channels)
        self._encoded = EncodedBytes()
        self._file = soundfile_module().SoundFile(
            self._encoded, "w", samplerate, channels, subtype, format="RAW", endian=RAW_ENDIAN
        )
        self._output = output
        self.frames = 0

    def write(self, block: np.ndarray) -> None:
        self._file.write(block)
        self._output.write(self._encoded.take())
        self._output.flush()
        self.frames += len(block)
