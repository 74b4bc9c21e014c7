"""Soak run against a private sound server that it starts and stops itself.

    python bench/soak.py [--minutes 10] [--through recorder|stream] [--server pulseaudio|pipewire]

A counter-coded signal (every frame carries its own number, see
tests/python/counter_signal.py) plays into the default sink for the whole run. Our
recorder records it into a WAV file and a Python callable (--through recorder, the
default: kelvane.AudioRecorder) or a kelvane.Stream does, into its device-format WAV
file and the blocks a consumer thread iterates (--through stream), and parec records
the same monitor side by side. Printed at the end, for the callable (or the stream), the file and parec: frames
expected (from the first to the last frame found), frames found, gaps (and frames
missing in them), repeated or reordered frames, and the gaps that parec does not have
(a gap in every stream is in what the sink played); the WAV header's consistency with the
file, also in the middle of the run (the header is refreshed while recording); and the
recording process's resident memory, threads and open files at the start, the middle
and the end.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY / "tests" / "python"))

import counter_signal  # noqa: E402
from helpers import read_wav  # noqa: E402
from recording_common import FedPlayer, work_directory  # noqa: E402
from sound_server import DEFAULT_SINK, SoundServer  # noqa: E402

RATE = 48000
CHANNELS = 2
FRAME_BYTES = 8  # float32 stereo


class Continuity:
    """Follows a stream of frame numbers chunk by chunk: first, last, found, gaps,
    missing frames, frames that went backwards (repeats or reordering)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.first = None
        self.last = None
        self.found = 0
        self.gaps = 0
        self.missing = 0
        self.backwards = 0
        self.gap_list = []  # (first missing frame, frames missing), the first 10000 gaps

    def add(self, numbers: np.ndarray) -> None:
        if len(numbers) == 0:
            return
        with self.lock:
            if self.last is not None:
                numbers = np.concatenate(([self.last], numbers))
            else:
                self.first = int(numbers[0])
                self.found += 1
            steps = np.diff(numbers)
            self.found += len(steps)
            self.gaps += int(np.count_nonzero(steps > 1))
            self.missing += int(np.sum(steps[steps > 1] - 1))
            for at in np.flatnonzero(steps > 1)[:max(0, 10000 - len(self.gap_list))]:
                self.gap_list.append((int(numbers[at]) + 1, int(steps[at]) - 1))
            self.backwards += int(np.count_nonzero(steps < 1))
            self.last = int(numbers[-1])

    def gaps_not_in(self, other: Continuity) -> tuple[int, int]:
        """Gaps of this stream (and their frames) that `other` does not have too, within
        the span `other` covers: audio that this recorder lost and the other kept."""
        with self.lock, other.lock:
            theirs = set(other.gap_list)
            own = [gap for gap in self.gap_list
                   if gap not in theirs and other.first is not None and other.first <= gap[0] <= other.last]
        return len(own), sum(count for _, count in own)

    def row(self, name: str) -> str:
        with self.lock:
            expected = 0 if self.first is None else self.last - self.first + 1
            return (f"{name:<9} expected {expected:>10}  found {self.found:>10}  gaps {self.gaps:>4}  "
                    f"missing {self.missing:>8}  repeated/reordered {self.backwards:>4}  "
                    f"({expected / RATE:.1f} s)")


class Parec:
    """parec on the default sink's monitor, its output decoded as it comes."""

    def __init__(self, server: SoundServer):
        self.continuity = Continuity()
        self.process = subprocess.Popen(
            ["parec", "--raw", f"--device={DEFAULT_SINK}.monitor", "--format=float32le", f"--rate={RATE}",
             f"--channels={CHANNELS}", "--stream-name=soak parec"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=server.env)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        pending = b""
        while True:
            data = self.process.stdout.read1(1 << 16)
            if not data:
                return
            pending += data
            whole = len(pending) - len(pending) % FRAME_BYTES
            self.continuity.add(counter_signal.numbers_from_float(np.frombuffer(pending[:whole], dtype="<f4")))
            pending = pending[whole:]

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=60)
        self.thread.join(timeout=60)


def process_figures() -> str:
    status = pathlib.Path("/proc/self/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss_mib = int(fields["VmRSS"].split()[0]) / 1024
    threads = int(fields["Threads"])
    fds = len(os.listdir("/proc/self/fd"))
    return f"RSS {rss_mib:7.1f} MiB  threads {threads:3}  fds {fds:3}"


def wav_layout(path: pathlib.Path) -> tuple[int, int, int]:
    """The RIFF chunk's size, where the data chunk's audio begins and its size, as the
    header states them (other chunks, such as a JUNK chunk before "fmt ", skipped)."""
    with open(path, "rb") as file:
        header = file.read(4096)
    at = 12
    while at + 8 <= len(header):
        size = int.from_bytes(header[at + 4:at + 8], "little")
        if header[at:at + 4] == b"data":
            return int.from_bytes(header[4:8], "little"), at + 8, size
        at += 8 + size + size % 2
    raise ValueError(f"{path} has no data chunk in its first {len(header)} bytes")


def header_figures(path: pathlib.Path) -> str:
    size = path.stat().st_size
    riff, audio_at, data = wav_layout(path)
    consistent = riff == audio_at - 8 + data and data % (CHANNELS * 2) == 0 and audio_at + data <= size
    behind = (size - audio_at - data) / (CHANNELS * 2) / RATE
    return (f"header data {data} B, RIFF {riff} B, file {size} B: "
            f"{'consistent' if consistent else 'INCONSISTENT'}, header {behind:.2f} s behind the file")


def file_continuity(path: pathlib.Path) -> tuple[Continuity, str]:
    continuity = Continuity()
    _, audio_at, data = wav_layout(path)
    frames = data // (CHANNELS * 2)
    samples = read_wav(path).samples
    chunk = RATE * 10 * CHANNELS  # ten seconds at a time: the frame numbers take 8 bytes a sample
    for start in range(0, len(samples), chunk):
        continuity.add(counter_signal.numbers_from_pcm16(samples[start:start + chunk]))
    exact = path.stat().st_size == audio_at + frames * CHANNELS * 2
    return continuity, f"final header: {frames} frames, {'matches' if exact else 'DOES NOT MATCH'} the file size"


class RecorderCapture:
    """kelvane.AudioRecorder recording into `path` and a callable, which decodes every
    block as it comes (on the capture thread)."""

    name = "callable"

    def __init__(self, path: pathlib.Path):
        from kelvane import AudioRecorder

        self.continuity = Continuity()
        self.recorder = AudioRecorder(str(path))
        self.recorder.start_with_callback(self._on_block)

    def _on_block(self, block, sample_count, channels, sample_rate):
        self.continuity.add(counter_signal.numbers_from_float(np.frombuffer(block, dtype="<f4")))

    def stop(self) -> str:
        returned = self.recorder.stop()
        del self.recorder
        return f"stop returned {returned!r}"


class StreamCapture:
    """A kelvane.Stream recording into `path` (its device-format WAV), iterated by a
    thread of its own that decodes every block."""

    name = "stream"

    def __init__(self, path: pathlib.Path):
        from kelvane import Stream

        self.continuity = Continuity()
        self.stream = Stream(path=path).start()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self) -> None:
        for block in self.stream:
            self.continuity.add(counter_signal.numbers_from_float(block))

    def stop(self) -> str:
        self.stream.close()
        self.thread.join(timeout=60)
        return f"closed; {self.stream.frames_dropped} frames dropped by the stream's queue"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--through", choices=("recorder", "stream"), default="recorder",
                        help="record with kelvane.AudioRecorder and a callable, or with a kelvane.Stream")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    arguments = parser.parse_args()
    seconds = arguments.minutes * 60
    capture_kind = {"recorder": RecorderCapture, "stream": StreamCapture}[arguments.through]

    with work_directory() as directory:
        server = SoundServer(directory / "server", kind=arguments.server).start()
        os.environ["PULSE_SERVER"] = server.pulse_server
        player = parec = None
        try:
            print(f"soak through {arguments.through} on {server.describe()}", flush=True)
            # pacat fed with the counter signal, with a latency that survives a loaded machine.
            player = FedPlayer(server.env, lambda written: counter_signal.frames(written, RATE).tobytes(),
                               "soak counter", 1000)
            time.sleep(1.0)
            parec = Parec(server)
            path = directory / "soak.wav"
            capture = capture_kind(path)
            began = time.monotonic()
            print(f"recording {seconds:.0f} s into {path}", flush=True)
            print(f"start:  {process_figures()}", flush=True)
            time.sleep(seconds / 2)
            print(f"middle: {process_figures()}", flush=True)
            print(f"middle: {header_figures(path)}", flush=True)
            time.sleep(seconds - (time.monotonic() - began))
            print(f"end:    {process_figures()}", flush=True)
            stopped = capture.stop()
            elapsed = time.monotonic() - began
            print(f"after stop: {process_figures()}")
            time.sleep(0.5)
            parec.stop()
            player.stop()
            player = None

            in_file, final_header = file_continuity(path)
            print()
            print(f"recorded {elapsed:.1f} s ({elapsed * RATE:.0f} frames of wall time); {stopped}")
            print(capture.continuity.row(capture.name))
            print(in_file.row("file"))
            print(parec.continuity.row("parec"))
            # A gap in every stream is in what the sink played (the player fell behind
            # and the server skipped ahead); a gap only in ours was lost by the recorder.
            for name, continuity in ((capture.name, capture.continuity), ("file", in_file)):
                lost_gaps, lost_frames = continuity.gaps_not_in(parec.continuity)
                print(f"{name:<9} gaps that parec does not have: {lost_gaps} ({lost_frames} frames)  "
                      f"[aim: 0, every frame that parec keeps]")
            print(f"{final_header}; {header_figures(path)}")
        finally:
            if parec is not None and parec.process.poll() is None:
                parec.stop()
            if player is not None:
                player.stop()
            server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
