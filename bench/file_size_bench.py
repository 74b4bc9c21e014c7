"""Sizes per hour of each file format kelvane writes, and what a killed writer leaves.

    python bench/file_size_bench.py [--seconds 60]

For three signals of 48 kHz stereo (speech spoken by espeak-ng when it is installed,
synthetic music, silence), each format is written through kelvane's AudioFileWriter
in blocks of 0.1 s, as a recording writes it; the size is scaled to an hour, and the
encoding's CPU time is given as a share of the audio's duration. Then a child process
writes the same signal, is killed with SIGKILL once all but the last 0.05 s are written,
and the audio that soundfile reads from what it left is compared with what was written.
"""

from __future__ import annotations

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile

from kelvane.audio_file import AudioFileWriter, file_format

RATE = 48000
BLOCK = RATE // 10
SUFFIXES = [".wav", ".flac", ".ogg", ".opus", ".mp3"]
SPEECH = (
    "The meeting started a little late because the projector would not find the laptop. "
    "Once it did, we went through the numbers for the last quarter, which were better than "
    "expected in the north and somewhat worse in the south. Then we talked about the new "
    "office, the move in spring, and who would sit where. Nobody liked the idea of an open "
    "plan, but the budget does not allow anything else. We agreed to meet again next week. "
)


def speech(seconds: float) -> np.ndarray | None:
    """espeak-ng reading SPEECH over and over, resampled to 48 kHz, the right channel a
    little quieter; None without espeak-ng."""
    if shutil.which("espeak-ng") is None:
        return None
    import soxr  # type: ignore[import-untyped]

    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "speech.wav")
        subprocess.run(["espeak-ng", "-s", "150", "-w", path, SPEECH * 4], check=True)
        voice, rate = soundfile.read(path, dtype="float32")
    voice = soxr.resample(voice, rate, RATE)
    frames = round(seconds * RATE)
    mono = np.resize(voice, frames) * np.float32(0.8)
    return np.stack([mono, mono * np.float32(0.7)], axis=1)


def music(seconds: float) -> np.ndarray:
    """Four voices of decaying notes of a pentatonic scale with five harmonics each,
    panned apart, over quiet noise: a stand-in for music, the same on every run."""
    rng = np.random.default_rng(20)
    frames = round(seconds * RATE)
    out = np.zeros((frames, 2), dtype=np.float64)
    scale = 220.0 * 2 ** (np.array([0, 2, 4, 7, 9, 12, 14, 16]) / 12)
    note = RATE // 4
    t = np.arange(note) / RATE
    for voice, pan in enumerate([0.2, 0.4, 0.6, 0.8]):
        for start in range(voice * note // 4, frames - note, note):
            frequency = scale[rng.integers(len(scale))] * (1 + voice // 2)
            tone = sum(np.sin(2 * np.pi * frequency * k * t) / k ** 1.5 for k in range(1, 6))
            tone *= np.exp(-t * 6) * 0.12
            out[start:start + note, 0] += tone * (1 - pan)
            out[start:start + note, 1] += tone * pan
    out += rng.normal(0, 0.003, out.shape)
    return out.astype(np.float32)


def write(path: str, samples: np.ndarray) -> float:
    """Writes `samples` in blocks of 0.1 s; returns the CPU time it took."""
    began = time.process_time()
    with AudioFileWriter(path, RATE, 2, file_format(path)) as writer:
        for start in range(0, len(samples), BLOCK):
            writer.write(samples[start:start + BLOCK])
    return time.process_time() - began


def signals(seconds: float) -> dict[str, np.ndarray]:
    found = {"speech": speech(seconds), "music": music(seconds), "silence": np.zeros((round(seconds * RATE), 2), np.float32)}
    return {name: samples for name, samples in found.items() if samples is not None}


def child(path: str, name: str, seconds: float) -> None:
    """Writes all but the last 0.05 s of the signal, says so, and waits to be killed."""
    samples = signals(seconds)[name]
    writer = AudioFileWriter(path, RATE, 2, file_format(path))
    written = len(samples) - RATE // 20
    for start in range(0, written, BLOCK):
        writer.write(samples[start:min(start + BLOCK, written)])
    print(written, flush=True)
    time.sleep(600)


def killed(path: str, name: str, seconds: float) -> tuple[float, float]:
    """The seconds written before the SIGKILL, and the seconds soundfile reads."""
    process = subprocess.Popen([sys.executable, __file__, "--child", path, name, str(seconds)],
                               stdout=subprocess.PIPE, text=True)
    try:
        written = int(process.stdout.readline()) / RATE
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    try:
        readable = len(soundfile.read(path, dtype="float32")[0]) / RATE
    except soundfile.LibsndfileError:
        readable = float("nan")
    return written, readable


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--child", nargs=3, metavar=("PATH", "SIGNAL", "SECONDS"), help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.child:
        child(arguments.child[0], arguments.child[1], float(arguments.child[2]))
        return
    found = signals(arguments.seconds)
    if "speech" not in found:
        print("(no espeak-ng here: no speech signal)")
    print(f"{arguments.seconds:g} s of 48 kHz stereo per signal, scaled to an hour; "
          "killed: seconds lost of what was written")
    print(f"{'format':8} {'signal':8} {'MB/hour':>9} {'CPU':>7} {'killed: lost':>13}")
    with tempfile.TemporaryDirectory() as directory:
        for suffix in SUFFIXES:
            for name, samples in found.items():
                path = os.path.join(directory, "out" + suffix)
                cpu = write(path, samples)
                per_hour = os.path.getsize(path) * 3600 / arguments.seconds / 1e6
                written, readable = killed(path, name, arguments.seconds)
                print(f"{suffix:8} {name:8} {per_hour:9.1f} {cpu / arguments.seconds:7.2%} {written - readable:11.3f} s")


if __name__ == "__main__":
    main()
