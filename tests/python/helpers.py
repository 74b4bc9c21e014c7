"""Helpers shared by the Python tests and the benchmarks: the one reader of the
recorder's WAV files, the one writer (and reader) of samples in the sinks' formats,
the recorder's 16-bit conversion to compare a file with, a few search helpers, and the
counter-coded patterns that a recording which loses its server is checked with.

    channels, rate, samples = read_wav(path)        # int16, interleaved
    riff_size, data_size = wav_header_sizes(path)   # what the header claims
    samples, rate = read_audio(path)                # any format, through soundfile
    encode(levels, "s16le")                         # bytes to play into an s16le sink
    decode(raw, "s16le")                            # the floats a callable gets for them
    tone(fmt, 2.0, 1000.0, [0.5, 0.5])              # a sine per channel, to play into a sink
    strongest_frequency(samples, rate)              # where the spectrum peaks
    run_command_line(server.env, "out.flac", "--seconds", "1")   # python -m kelvane record ...
    play_pattern(server, 0, 12000)                  # after a second of silence, into the default sink
    assert_pattern(samples, 0, 12000)               # exactly those frames came back
"""

from __future__ import annotations

import glob
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time
import wave
from collections.abc import Callable
from typing import NamedTuple

import numpy as np

import counter_signal
from sound_server import COMMAND_TIMEOUT, DEFAULT_SINK, SoundServer

# kelvane.AudioRecorder, the native recorder, is a CPython 3.12 module: its tests skip
# under any other version (a module of them calls pytest.skip with this reason).
HAS_NATIVE_RECORDER = sys.version_info[:2] == (3, 12)
NO_NATIVE_RECORDER = f"kelvane.AudioRecorder is the CPython 3.12 module; this is Python {sys.version.split()[0]}"

# The recorder's header: RIFF, fmt and data chunk headers, before the samples.
WAV_HEADER_BYTES = 44


class Wav(NamedTuple):
    channels: int
    rate: int
    samples: np.ndarray  # int16, interleaved


def read_wav(path: os.PathLike | str) -> Wav:
    """The recorder's 16-bit PCM file: its channels, rate and the samples its header
    describes, which must all be in the file (the file may hold more)."""
    with wave.open(os.fspath(path), "rb") as wav:
        assert wav.getsampwidth() == 2 and wav.getcomptype() == "NONE"
        described = wav.getnframes() * wav.getnchannels() * 2
        frames = wav.readframes(wav.getnframes())
        assert len(frames) == described, f"the header describes {described} bytes, the file holds {len(frames)}"
        return Wav(wav.getnchannels(), wav.getframerate(), np.frombuffer(frames, dtype="<i2"))


def format_tag(path: os.PathLike | str) -> int:
    """A WAV file's format tag, from its fmt chunk (1 PCM, 3 float, 0xFFFE extensible)."""
    with open(path, "rb") as file:
        header = file.read(512)
    at = header.index(b"fmt ") + 8
    return int.from_bytes(header[at:at + 2], "little")


def read_audio(path: os.PathLike | str, dtype: str = "float32") -> tuple[np.ndarray, int]:
    """Any audio file as soundfile reads it: (frames, channels) samples and the rate.
    soundfile is imported here, so that a module of tests that Windows skips does not
    need it there."""
    import soundfile

    return soundfile.read(path, dtype=dtype, always_2d=True)


def wav_header_sizes(path: os.PathLike | str) -> tuple[int, int]:
    """The RIFF chunk's size and the data chunk's size, as the header states them."""
    with open(path, "rb") as file:
        header = file.read(WAV_HEADER_BYTES)
    return int.from_bytes(header[4:8], "little"), int.from_bytes(header[40:44], "little")


def wav_data_end(path: os.PathLike | str) -> int:
    """Where a WAV file's data chunk ends, as its header states it (the chunks before it,
    such as a JUNK chunk that keeps room for an RF64 header, are skipped)."""
    with open(path, "rb") as file:
        header = file.read(512)
    at = 12
    while header[at:at + 4] != b"data":
        at += 8 + int.from_bytes(header[at + 4:at + 8], "little")
    return at + 8 + int.from_bytes(header[at + 4:at + 8], "little")


def to_pcm16(samples) -> np.ndarray:
    """The file's conversion: clamp to [-1, 1], times 32767 in single precision,
    truncated toward zero; NaN becomes 0."""
    samples = np.asarray(samples, dtype=np.float32)
    clamped = np.where(samples > 1, np.float32(1), samples)
    clamped = np.where(clamped < -1, np.float32(-1), clamped)
    scaled = clamped * np.float32(32767)
    return np.where(np.isnan(scaled), 0, np.trunc(np.nan_to_num(scaled))).astype(np.int16)


# The little-endian sample type of each sink format the tests play (as pacat names it).
def assert_file_holds_what_was_delivered(written: np.ndarray, delivered, channels: int, rate: float) -> int:
    """Checks that the file holds exactly the samples the callable was given, converted
    to 16 bits, and at most one packet more at its end: a packet whose processing had
    begun when the stop came is still written to the file, though no longer handed to
    the callable. A packet is at most a second of audio. Returns the extra frames."""
    delivered_pcm16 = to_pcm16(delivered)
    np.testing.assert_array_equal(written[:delivered_pcm16.size], delivered_pcm16,
                                  "the file differs from what the callable was given")
    extra = written.size - delivered_pcm16.size
    assert extra >= 0 and extra % channels == 0 and extra // channels <= rate, (
        f"the file has {extra} samples more than the callable was given")
    return extra // channels


SAMPLE_TYPES = {"float32le": "<f4", "s16le": "<i2", "s32le": "<i4"}


def encode(levels, sample_format: str) -> bytes:
    """Levels (floats, interleaved) as samples in a sink format: float32 as they are,
    integers at a full scale of 2 ** (bits - 1), rounded and held to the type's range,
    so that decode() gives back every level that the format can hold exactly."""
    sample_type = np.dtype(SAMPLE_TYPES[sample_format])
    levels = np.asarray(levels)
    if sample_type.kind == "f":
        return levels.astype(sample_type).tobytes()
    limits = np.iinfo(sample_type)
    scaled = np.round(levels.astype(np.float64) * 2.0 ** (8 * sample_type.itemsize - 1))
    return np.clip(scaled, limits.min, limits.max).astype(sample_type).tobytes()


def decode(raw: bytes, sample_format: str) -> np.ndarray:
    """Raw samples in a sink format as the floats the callable gets for them."""
    samples = np.frombuffer(raw, dtype=SAMPLE_TYPES[sample_format])
    if samples.dtype.kind == "f":
        return samples
    return samples.astype(np.float32) * np.float32(2.0 ** -(8 * samples.itemsize - 1))


def tone(fmt, seconds: float, frequency: float, amplitudes) -> bytes:
    """A sine per channel (with the given amplitudes), in the sink's own sample format."""
    t = np.arange(round(seconds * fmt.rate)) / fmt.rate
    samples = np.stack([a * np.sin(2 * np.pi * frequency * t) for a in amplitudes], axis=1)
    return encode(samples, fmt.sample_format)


def strongest_frequency(samples, rate: float) -> float:
    """The frequency of the highest peak in the spectrum of `samples` (one channel),
    to within an eighth of rate / len(samples)."""
    samples = np.asarray(samples, dtype=np.float64)
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples)), 8 * len(samples)))
    return float(np.argmax(spectrum) * rate / (8 * len(samples)))


def run_command_line(env: dict[str, str], *arguments: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """`python -m kelvane record ARGUMENTS` in the environment `env`, run to its end."""
    return subprocess.run(
        [sys.executable, "-m", "kelvane", "record", *arguments],
        env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout,
    )


def find(haystack: np.ndarray, needle: np.ndarray) -> int:
    """Index of the first occurrence of `needle` in `haystack` (bit for bit), or -1."""
    hay = haystack.view(np.uint32) if haystack.dtype == np.float32 else haystack
    pin = needle.view(np.uint32) if needle.dtype == np.float32 else needle
    for start in np.flatnonzero(hay == pin[0]):
        if start + len(pin) <= len(hay) and np.array_equal(hay[start:start + len(pin)], pin):
            return int(start)
    return -1


def assert_comes_back_in_order(received: np.ndarray, pattern: np.ndarray, traits, rate: int, channels: int) -> None:
    """The played pattern (float32, interleaved, at `rate` with `channels`) is in what
    was received, unchanged and in order, its channels in place. Where the server itself
    silences or leaves out short runs of what a sink plays (traits.silence_gaps,
    traits.frame_drops), a pattern hit by one comes back in pieces: then most of its
    pieces of 10 ms, each unchanged, in order."""
    at = find(received, pattern)
    if at >= 0:
        assert at % channels == 0, "channels came back shifted"
        return
    assert traits.silence_gaps or traits.frame_drops, "the played pattern did not come back unchanged and in order"
    piece = rate // 100 * channels
    starts = [find(received, pattern[i:i + piece]) for i in range(0, len(pattern) - piece + 1, piece)]
    found = [at for at in starts if at >= 0]
    print(f"{len(found)} of {len(starts)} pieces of 10 ms came back unchanged")
    assert len(found) >= 0.8 * len(starts), "the played pattern did not come back"
    assert found == sorted(found), "pieces of the played pattern came back out of order"
    assert all(at % channels == 0 for at in found), "channels came back shifted"


def sounding_frames(samples: np.ndarray, channels: int) -> np.ndarray:
    """The samples of the frames that are not all zero, whole frames only."""
    frames = samples[:len(samples) - len(samples) % channels].reshape(-1, channels)
    return frames[frames.any(axis=1)].ravel()


# The default sink's rate, at which the patterns are played.
PATTERN_RATE = 48000
# A second of silence before a pattern: a new stream's first data may come late.
LEAD_IN = PATTERN_RATE


def play_pattern(server: SoundServer, first: int, count: int) -> None:
    """Plays frames first .. first + count - 1 of the counter signal into the default
    sink (float32, stereo, 48 kHz), after LEAD_IN frames of silence; returns once they
    have been played."""
    samples = np.concatenate([np.zeros(LEAD_IN * 2, dtype="<f4"), counter_signal.frames(first, count)])
    server.play(samples.tobytes(), DEFAULT_SINK)


def assert_pattern(samples: np.ndarray, first: int, count: int) -> None:
    """The stereo float32 `samples` hold exactly frames first .. first + count - 1 of
    the counter signal, bit for bit, and no other frame of it."""
    numbers = counter_signal.numbers_from_float(samples)
    assert numbers.size == count, f"{numbers.size} of {count} pattern frames came back"
    np.testing.assert_array_equal(numbers, np.arange(first, first + count))


def assert_played_in_place(samples: np.ndarray, start_time: float, after_frame: int, played_at: float,
                           rate: int = PATTERN_RATE) -> None:
    """The first sounding frame at or after `after_frame` of the stereo `samples`, whose
    frame 0 was captured at `start_time` (time.monotonic()), sits on the timeline where
    the clock says that the pattern play_pattern began to play at `played_at` came,
    after its lead-in: a recording that left out the time it lost would have it as much
    earlier as that time; later only by what a server's latency explains."""
    sounding = np.flatnonzero(np.any(np.asarray(samples).reshape(-1, 2) != 0, axis=1))
    pattern_at = start_time + sounding[sounding >= after_frame][0] / rate
    expected = played_at + LEAD_IN / rate
    assert expected - 0.1 <= pattern_at <= expected + 1.0, f"the pattern came {pattern_at - expected:+.3f} s off"


def pause_server_beside_a_witness(server: SoundServer, directory: pathlib.Path,
                                  read_for: Callable[[float], np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """Plays 7 s of the counter signal into the default sink, with parec recording its
    monitor beside the recording under test, which `read_for(seconds)` reads for that
    long (returning the float32 samples it got): 1.5 s, then, with the server stopped
    (SIGSTOP) for 3 s and continued, 4 s more. Returns the frame numbers read and those
    the witness kept."""
    signal_path = directory / "counter.raw"
    signal_path.write_bytes(counter_signal.frames(0, PATTERN_RATE * 7).tobytes())
    witness_path = directory / "parec.raw"
    witness = server.record_monitor(DEFAULT_SINK, witness_path)
    player = server.play(signal_path, DEFAULT_SINK, wait=False, latency_msec=500)
    try:
        blocks = [read_for(1.5)]
        os.kill(server.pid, signal.SIGSTOP)
        time.sleep(3.0)
        os.kill(server.pid, signal.SIGCONT)
        blocks.append(read_for(4.0))
    finally:
        player.kill()
        player.communicate()
        witness.terminate()
        witness.communicate(timeout=COMMAND_TIMEOUT)
    return (counter_signal.numbers_from_float(np.concatenate(blocks)),
            counter_signal.numbers_from_float(np.fromfile(witness_path, dtype="<f4")))


def assert_witnessed_frames_kept(received: np.ndarray, witnessed: np.ndarray) -> None:
    """What pause_server_beside_a_witness returned: at least 4 s came, in order, once
    each, and every frame the witness kept over that span is there."""
    assert received.size >= 4 * PATTERN_RATE
    assert np.all(np.diff(received) > 0), "frames came twice or out of order"
    span = witnessed[(witnessed >= received[0]) & (witnessed <= received[-1])]
    assert np.setdiff1d(span, received).size == 0, "frames that parec got are missing"


def find_interpreter(minor: int, timeout: float = 60) -> str | None:
    """A CPython 3.<minor> executable on this machine, or None."""
    candidates = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/3.{minor}.*/bin/python3.{minor}")))
    candidates += [shutil.which(f"python3.{minor}"), shutil.which("python3")]
    for candidate in filter(None, candidates):
        try:
            probe = subprocess.run(
                [candidate, "-c", "import sys; print(sys.version_info[0], sys.version_info[1])"],
                capture_output=True,
                text=True,
                timeout=timeout,
            )
        except OSError:
            continue
        if probe.returncode == 0 and probe.stdout.split() == ["3", str(minor)]:
            return candidate
    return None


# This directory, for child interpreters that import these helpers.
DIRECTORY = pathlib.Path(__file__).resolve().parent
