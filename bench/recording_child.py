"""One recorder, as a process of its own, for the recording benchmarks (run as a script
file: soundcard reads the program name from sys.argv[0] and cannot be imported under
python -c). PULSE_SERVER names the server, KELVANE_BENCH_MONITOR the monitor recorded.

    recording_child.py cpu RECORDER PATH   records until standard input closes
        RECORDER: ours-wav (PATH is the WAV file), ours-noop, ours-peak (a callable that
        computes the block's peak with numpy; path ""), soundcard, sounddevice (480-frame
        blocks, the same peak computed for each); ours-device-noop and
        ours-application-noop, a no-op callable on the output KELVANE_BENCH_DEVICE or
        on the application whose process id is KELVANE_BENCH_APPLICATION;
        stream-meter-1s and stream-meter, a kelvane.Stream of 1 s blocks or of blocks
        as they come whose consumer computes a 10 ms level meter (the peak of every
        480 frames, vectorised over the block); stream-480 and stream-16k-mono, a
        Stream of 480-frame blocks or at 16 kHz mono whose consumer counts frames;
        stream-16k-mono-1s the same in 1 s blocks; stream-call-16k-mono and
        stream-call-16k-mono-1s, the same with the default input too (both sides of
        a call)
    recording_child.py clicks LISTENER     notes every block holding a sample above 0.5
        LISTENER: ours, soundcard, sounddevice, parec (parec --latency-msec=10 read
        through a pipe)

    recording_child.py startstop LIBRARY COUNT   opens, starts and closes COUNT streams
        LIBRARY: ours (a kelvane.Stream: start() to the first block, close()) or
        sounddevice (480-frame callback stream: open, start() to the first call,
        stop(), close())

Prints "ready" once recording, then, when done, one JSON line: the blocks delivered,
the ids of the Python threads it started (the others are the recorder's own) and, for
clicks, each click's arrival (time.monotonic) and recorded frame; startstop prints one
JSON line of the durations (seconds) of each step, COUNT of each.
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
LEVEL_FRAMES = 480  # 10 ms at 48 kHz: one reading of a level meter
START_STOP_PAUSE = 0.2  # seconds between two streams of startstop
FIRST_BLOCK_TIMEOUT = 10.0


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
        self.python_threads = [threading.main_thread().native_id]

    def samples(self, samples: np.ndarray, arrived: float) -> None:
        if self.detect and samples.size and samples.max() > 0.5:
            self.hits.append((arrived, self.frames + int(np.argmax(samples > 0.5)) // CHANNELS))
        self.blocks += 1
        self.frames += samples.size // CHANNELS

    def report(self) -> None:
        print(json.dumps({"blocks": self.blocks, "frames": self.frames, "hits": self.hits,
                          "python_threads": self.python_threads}), flush=True)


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


def meter_peaks(block: np.ndarray) -> np.ndarray:
    """The peak of every LEVEL_FRAMES frames of a (frames, channels) block, vectorised; a
    last, shorter stretch has a peak of its own."""
    whole = len(block) - len(block) % LEVEL_FRAMES
    peaks = np.abs(block[:whole].reshape(-1, LEVEL_FRAMES * block.shape[1])).max(axis=1)
    if whole < len(block):
        peaks = np.append(peaks, np.abs(block[whole:]).max())
    return peaks


STREAM_OPTIONS = {
    "meter-1s": {"blocksize": RATE},
    "meter": {},
    "480": {"blocksize": BLOCK_FRAMES},
    "16k-mono": {"samplerate": 16000, "channels": 1},
    "16k-mono-1s": {"samplerate": 16000, "channels": 1, "blocksize": 16000},
    "call-16k-mono": {"samplerate": 16000, "channels": 1, "microphone": True},
    "call-16k-mono-1s": {"samplerate": 16000, "channels": 1, "blocksize": 16000, "microphone": True},
}


def run_stream(mode: str, notes: ClickNotes) -> None:
    """A Stream read on the main thread until standard input closes, which closes it."""
    import kelvane

    stream = kelvane.Stream(**STREAM_OPTIONS[mode]).start()
    closer = threading.Thread(target=lambda: (sys.stdin.read(), stream.close()), daemon=True)
    closer.start()
    notes.python_threads.append(closer.native_id)
    print("ready", flush=True)
    meter = mode.startswith("meter")
    for block in stream:
        if meter:
            meter_peaks(block)
        notes.blocks += 1
        notes.frames += len(block)
    # The iteration can end before close() has returned: the process must not end under it.
    closer.join()


def start_stop_ours(count: int) -> dict[str, list[float]]:
    import kelvane

    durations: dict[str, list[float]] = {"start": [], "first block": [], "close": []}
    for _ in range(count):
        stream = kelvane.Stream()
        began = time.monotonic()
        stream.start()
        started = time.monotonic()
        next(stream)
        arrived = time.monotonic()
        stream.close()
        closed = time.monotonic()
        durations["start"].append(started - began)
        durations["first block"].append(arrived - began)
        durations["close"].append(closed - arrived)
        time.sleep(START_STOP_PAUSE)
    return durations


def start_stop_sounddevice(count: int) -> dict[str, list[float]]:
    import sounddevice

    durations: dict[str, list[float]] = {"open": [], "start": [], "first block": [], "stop": [], "close": []}
    for _ in range(count):
        first_call: list[float] = []
        called = threading.Event()

        def on_block(data, frames, time_info, status):
            if not first_call:
                first_call.append(time.monotonic())
                called.set()

        opening = time.monotonic()
        stream = sounddevice.InputStream(samplerate=RATE, channels=CHANNELS, dtype="float32",
                                         blocksize=BLOCK_FRAMES, callback=on_block)
        began = time.monotonic()
        stream.start()
        started = time.monotonic()
        if not called.wait(FIRST_BLOCK_TIMEOUT):
            sys.exit(f"sounddevice: no callback within {FIRST_BLOCK_TIMEOUT:g} s")
        stopping = time.monotonic()
        stream.stop()
        stopped = time.monotonic()
        stream.close()
        closed = time.monotonic()
        durations["open"].append(began - opening)
        durations["start"].append(started - began)
        durations["first block"].append(first_call[0] - began)
        durations["stop"].append(stopped - stopping)
        durations["close"].append(closed - stopped)
        time.sleep(START_STOP_PAUSE)
    return durations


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
    if purpose == "startstop":
        count = int(sys.argv[3])
        durations = {"ours": start_stop_ours, "sounddevice": start_stop_sounddevice}[recorder](count)
        print(json.dumps(durations), flush=True)
        return 0
    notes = ClickNotes(detect=purpose == "clicks")
    if purpose == "clicks" or recorder not in ("ours-wav", "ours-noop", "ours-device-noop", "ours-application-noop"):
        import_numpy()
    if recorder.startswith("stream-"):
        run_stream(recorder.removeprefix("stream-"), notes)
    elif recorder.startswith("ours"):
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
