"""One recorder, as a process of its own, for the recording benchmarks (run as a script
file: soundcard reads the program name from sys.argv[0] and cannot be imported under
python -c). PULSE_SERVER names the server, KELVANE_BENCH_MONITOR the monitor recorded.

    recording_child.py cpu RECORDER PATH   records until standard input closes
        RECORDER: ours-wav (PATH is the WAV file), ours-noop, ours-peak (a callable that
        computes the block's peak with numpy; path ""), soundcard, sounddevice (480-frame
        blocks, the same peak computed for each); ours-device-noop and
        ours-application-noop, a no-op callable on the output KELVANE_BENCH_DEVICE or
        on the application whose process id is KELVANE_BENCH_APPLICATION
    recording_child.py clicks LISTENER     notes every block holding a sample above 0.5
        LISTENER: ours, soundcard, sounddevice, parec (parec --latency-msec=10 read
        through a pipe)

Prints "ready" once recording, then, when done, one JSON line: the blocks delivered
and, for clicks, each click's arrival (time.monotonic) and recorded frame.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time

MONITOR = os.environ["KELVANE_BENCH_MONITOR"]  # given by recording_common
RATE = 48000
CHANNELS = 2
BLOCK_FRAMES = 480


# numpy is imported only by the recorders that use it, so that it costs the others
# nothing at start-up.
np = None


def import_numpy() -> None:
    global np
    import numpy

    np = numpy


class ClickNotes:
    """Counts blocks and frames; with `detect`, notes blocks that hold a click."""

    def __init__(self, detect: bool):
        self.detect = detect
        self.blocks = 0
        self.frames = 0
        self.hits: list[tuple[float, int]] = []

    def samples(self, samples: np.ndarray, arrived: float) -> None:
        if self.detect and samples.size and samples.max() > 0.5:
            self.hits.append((arrived, self.frames + int(np.argmax(samples > 0.5)) // CHANNELS))
        self.blocks += 1
        self.frames += samples.size // CHANNELS

    def report(self) -> None:
        print(json.dumps({"blocks": self.blocks, "frames": self.frames, "hits": self.hits}), flush=True)


def wait_for_stdin_to_close() -> None:
    print("ready", flush=True)
    sys.stdin.read()


def run_ours(mode: str, path: str, notes: ClickNotes) -> None:
    if mode in ("device-noop", "application-noop"):
        from kelvane._kelvane_sources import SourceRecorder

        if mode == "device-noop":
            recorder = SourceRecorder(path, "output", os.environ["KELVANE_BENCH_DEVICE"])
        else:
            recorder = SourceRecorder(path, "application", process_id=int(os.environ["KELVANE_BENCH_APPLICATION"]))
        mode = "noop"
    else:
        from kelvane import AudioRecorder

        recorder = AudioRecorder(path)
    if mode == "wav":
        recorder.start()
    elif mode == "noop":
        recorder.start_with_callback(lambda block, sample_count, channels, sample_rate: None)
    else:
        def on_block(block, sample_count, channels, sample_rate):
            arrived = time.monotonic()
            samples = np.frombuffer(block, dtype="<f4")
            if notes.detect:
                notes.samples(samples, arrived)
            else:
                np.abs(samples).max(initial=0.0)
                notes.blocks += 1
        recorder.start_with_callback(on_block)
    wait_for_stdin_to_close()
    recorder.stop()


def run_soundcard(notes: ClickNotes) -> None:
    import soundcard

    microphone = soundcard.get_microphone(MONITOR, include_loopback=True)
    stopping = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stopping.set()), daemon=True).start()
    with microphone.recorder(samplerate=RATE, channels=CHANNELS, blocksize=BLOCK_FRAMES) as recorder:
        print("ready", flush=True)
        while not stopping.is_set():
            data = recorder.record(numframes=BLOCK_FRAMES)
            arrived = time.monotonic()
            if notes.detect:
                notes.samples(np.ascontiguousarray(data, dtype="<f4").reshape(-1), arrived)
            else:
                np.abs(data).max(initial=0.0)
                notes.blocks += 1


def run_sounddevice(notes: ClickNotes) -> None:
    import sounddevice

    def on_block(data, frames, time_info, status):
        arrived = time.monotonic()
        if notes.detect:
            notes.samples(data.reshape(-1), arrived)
        else:
            np.abs(data).max(initial=0.0)
            notes.blocks += 1

    # ALSA's default device reaches the server through the pulse plugin; PULSE_SOURCE
    # (set by the benchmark) picks the monitor.
    with sounddevice.InputStream(samplerate=RATE, channels=CHANNELS, dtype="float32", blocksize=BLOCK_FRAMES,
                                 callback=on_block):
        wait_for_stdin_to_close()


def run_parec(notes: ClickNotes) -> None:
    parec = subprocess.Popen(["parec", "--raw", "-d", MONITOR, "--format=float32le", f"--rate={RATE}",
                              f"--channels={CHANNELS}", "--latency-msec=10"], stdout=subprocess.PIPE)

    def read() -> None:
        pending = b""
        frame_bytes = 4 * CHANNELS
        while True:
            chunk = os.read(parec.stdout.fileno(), 65536)
            if not chunk:
                return
            arrived = time.monotonic()
            pending += chunk
            whole = len(pending) - len(pending) % frame_bytes
            notes.samples(np.frombuffer(pending[:whole], dtype="<f4"), arrived)
            pending = pending[whole:]

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    wait_for_stdin_to_close()
    parec.terminate()
    parec.wait()
    reader.join()


def main() -> int:
    purpose, recorder = sys.argv[1], sys.argv[2]
    notes = ClickNotes(detect=purpose == "clicks")
    if purpose == "clicks" or recorder not in ("ours-wav", "ours-noop", "ours-device-noop", "ours-application-noop"):
        import_numpy()
    if recorder.startswith("ours"):
        mode = "peak" if purpose == "clicks" else recorder.removeprefix("ours-")
        run_ours(mode, sys.argv[3] if purpose == "cpu" else "", notes)
    elif recorder == "soundcard":
        run_soundcard(notes)
    elif recorder == "sounddevice":
        run_sounddevice(notes)
    elif recorder == "parec":
        run_parec(notes)
    else:
        sys.exit(f"unknown recorder {recorder}")
    notes.report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
