"""Recording benchmark against a private sound server that it starts and stops itself.

    python bench/recording_bench.py [--seconds 20] [--repeats 3] [--clicks 300]

A. CPU time per recorded minute, whole process (user + sys of the child, from wait4):
   our recorder writing a WAV file (start() ... stop() in a child interpreter), parec
   writing a WAV file of the same format, and our recorder with a no-op Python callback
   (and the file). A reference parec with a 10 ms fragment size (the one our recorder
   asks for) runs too. The runs alternate, so drifts in load hit all of them alike, and
   a 440 Hz tone plays into the default sink throughout. The sound server's own CPU time
   during each run is shown next to it; the recorded files' durations are checked.

B. Delay from a click played into the sink to its arrival at the callable. A playback
   stream (libpulse-simple through ctypes) is fed with silence by a thread, with one
   full-scale frame every 100 ms. Right after the chunk holding a click is written,
   the time and the stream's latency give the instant the click is played; the callable
   notes when a block holding it arrives. Printed: median, 95th percentile, max, count.
   A minimal reader of the same monitor (libpulse-simple, the recorder's fragment size,
   in a process of its own) hears the same clicks, as a floor for comparison. Checks:
   whether consecutive "played at" instants agree with the clicks' frame distance (a
   jump means the click stream underran or a latency report was off; the clicks next
   to one are left out of the played figures), and whether any audio went missing.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import os
import pathlib
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

import numpy as np

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
SOUND_SERVER = REPOSITORY / "scripts" / "sound_server.sh"

SINK = "sink_f32_2ch_48k"
MONITOR = SINK + ".monitor"
RATE = 48000
CHANNELS = 2
COMMAND_TIMEOUT = 60
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
RECORD_FRAGMENT_MS = 10  # the fragment size the recorder asks the server for


# ---------------------------------------------------------------------------------------
# Helpers


def process_cpu_seconds(pid: int | str) -> float:
    """user + sys of a whole process (or of one thread, given "PID/task/TID")."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK  # utime, stime


def wav_info(path: pathlib.Path) -> tuple[int, int, int, float]:
    with wave.open(str(path), "rb") as wav:
        return wav.getnchannels(), wav.getsampwidth() * 8, wav.getframerate(), wav.getnframes() / wav.getframerate()


def percentile(values, q):
    return float(np.percentile(np.asarray(values, dtype=float), q))


class Server:
    """A private server in its own directory, through scripts/sound_server.sh."""

    def __init__(self, directory: pathlib.Path):
        self.directory = directory
        self.pid: int | None = None
        self.address: str | None = None

    def start(self) -> None:
        result = subprocess.run(["bash", str(SOUND_SERVER), "start", str(self.directory)], capture_output=True,
                                text=True, stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)
        if result.returncode != 0:
            raise RuntimeError(f"{SOUND_SERVER} start failed:\n{result.stdout}{result.stderr}")
        values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
        self.address = values["PULSE_SERVER"]
        self.pid = int(values["PID"])

    def stop(self) -> None:
        if self.pid is None:
            return
        self.pid = None
        subprocess.run(["bash", str(SOUND_SERVER), "stop", str(self.directory)], capture_output=True,
                       stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)

    def cpu_seconds(self) -> float:
        return process_cpu_seconds(self.pid)


class Tone:
    """A 440 Hz tone at 0.25 played into the sink by pacat, fed through a pipe by a
    thread of this process (so that its length has no bound)."""

    def __init__(self):
        t = np.arange(RATE) / RATE  # one second: 440 whole periods, so it loops seamlessly
        wave_ = (0.25 * np.sin(2 * np.pi * 440 * t)).astype("<f4")
        self.second = np.repeat(wave_, CHANNELS).tobytes()
        self.process: subprocess.Popen | None = None
        self.thread: threading.Thread | None = None
        self.stopping = threading.Event()

    def start(self) -> None:
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", f"--device={SINK}", "--format=float32le", f"--rate={RATE}",
             f"--channels={CHANNELS}", "--latency-msec=100", "--stream-name=bench tone"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self) -> None:
        try:
            while not self.stopping.is_set():
                self.process.stdin.write(self.second)
                self.process.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self) -> None:
        if self.process is None:
            return
        self.stopping.set()
        self.process.terminate()
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.wait(timeout=COMMAND_TIMEOUT)
        self.thread.join(timeout=COMMAND_TIMEOUT)
        self.process = None


# ---------------------------------------------------------------------------------------
# A. CPU time per recorded minute

# The child that records with our package. It reports, as JSON on its last line, its own
# CPU time over start() ... stop() and each thread's CPU time just before stop().
RECORDER_CHILD = r"""
import json, os, resource, sys, time
from kelvane import AudioRecorder

path, seconds, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3]
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def threads():
    result = []
    for tid in sorted(os.listdir("/proc/self/task"), key=int):
        try:
            comm = open(f"/proc/self/task/{tid}/comm").read().strip()
            stat = open(f"/proc/self/task/{tid}/stat").read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        result.append([int(tid) == os.getpid(), comm, (int(fields[11]) + int(fields[12])) / tick])
    return result

recorder = AudioRecorder(path)
cpu_before = cpu()
began = time.monotonic()
if mode == "callback":
    recorder.start_with_callback(lambda *arguments: None)
else:
    recorder.start()
time.sleep(seconds - (time.monotonic() - began))
per_thread = threads()
recorder.stop()
ended = time.monotonic()
print(json.dumps({"recording_cpu": cpu() - cpu_before, "recording_wall": ended - began, "threads": per_thread}))
"""


def run_child(command: list[str], seconds: float, interrupt: bool, server: Server) -> dict:
    """Runs one recording process and measures it (rusage from wait4, so exactly this
    child), plus the sound server's CPU time over the same span."""
    server_before = server.cpu_seconds()
    began = time.monotonic()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if interrupt:
        time.sleep(seconds)
        child.send_signal(signal.SIGINT)
    # Read the pipes to their end first: the child cannot block on them and exit late.
    out, err = child.stdout.read(), child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - began
    server_cpu = server.cpu_seconds() - server_before
    if child.returncode != 0:
        raise RuntimeError(f"{command[0]} exited with {child.returncode}: {err.decode(errors='replace')}")
    result = {"user": usage.ru_utime, "sys": usage.ru_stime, "wall": wall, "server": server_cpu,
              "voluntary_switches": usage.ru_nvcsw, "involuntary_switches": usage.ru_nivcsw}
    lines = out.decode().strip().splitlines()
    if lines and lines[-1].startswith("{"):
        result.update(json.loads(lines[-1]))
    return result


def thread_summary(threads: list) -> str:
    parts = []
    for is_main, comm, cpu in threads:
        parts.append(f"{'main' if is_main else comm} {cpu:.2f}")
    return ", ".join(parts)


def cpu_benchmark(server: Server, work: pathlib.Path, seconds: float, repeats: int) -> None:
    parec_format = ["--format=s16le", f"--rate={RATE}", f"--channels={CHANNELS}"]
    configs = [
        ("ours (WAV)", "ours"),
        ("parec (WAV)", "parec"),
        ("ours (WAV + no-op callback)", "ours_callback"),
        ("parec --latency-msec=10 (WAV)", "parec_10ms"),
    ]
    print("== A. CPU time per recorded minute (whole process: user + sys from wait4)")
    print(f"   {repeats} rounds of {seconds:g} s recordings, alternating; a 440 Hz tone plays into {SINK}.")
    print(f"   ours:  {sys.executable} -c <AudioRecorder(path).start(); sleep; stop()>")
    print(f"   parec: parec --file-format=wav -d {MONITOR} {' '.join(parec_format)} out.wav, ended by SIGINT")
    print("          (the sample format is given so that parec writes what ours writes: 16-bit,")
    print(f"          {RATE} Hz, {CHANNELS} channels; parec's own default would be 44100 Hz)")
    print("   server: the sound server's CPU time over the same span (it also mixes the tone and")
    print("          the silence streams, see the idle line).")
    print()

    idle_before = server.cpu_seconds()
    idle_began = time.monotonic()
    time.sleep(min(seconds, 10))
    idle_minutes = (time.monotonic() - idle_began) / 60
    server_idle = (server.cpu_seconds() - idle_before) / idle_minutes
    print(f"   idle (tone playing, nothing recording): server {server_idle:.3f} CPU s/min")
    print()

    rows: dict[str, list[dict]] = {key: [] for _, key in configs}
    header = (f"   {'round':>5}  {'run':<30} {'file s':>7} {'user':>6} {'sys':>6} {'CPU s/min':>9} "
              f"{'server s/min':>12} {'ctx sw':>7}")
    print(header)
    for round_ in range(1, repeats + 1):
        for label, key in configs:
            path = work / f"{key}-{round_}.wav"
            if key.startswith("ours"):
                command = [sys.executable, "-c", RECORDER_CHILD, str(path), str(seconds),
                           "callback" if key == "ours_callback" else "file"]
                result = run_child(command, seconds, interrupt=False, server=server)
            else:
                command = ["parec", "--file-format=wav", "-d", MONITOR, *parec_format]
                if key == "parec_10ms":
                    command.append("--latency-msec=10")
                result = run_child(command + [str(path)], seconds, interrupt=True, server=server)
            channels, bits, rate, duration = wav_info(path)
            if (channels, bits, rate) != (CHANNELS, 16, RATE):
                raise RuntimeError(f"{path}: {channels} channels, {bits} bits, {rate} Hz")
            result["duration"] = duration
            cpu = result["user"] + result["sys"]
            result["per_minute"] = cpu / (duration / 60)
            result["server_per_minute"] = result["server"] / (duration / 60)
            rows[key].append(result)
            print(f"   {round_:>5}  {label:<30} {duration:>7.3f} {result['user']:>6.2f} {result['sys']:>6.2f} "
                  f"{result['per_minute']:>9.3f} {result['server_per_minute']:>12.3f} "
                  f"{result['voluntary_switches'] + result['involuntary_switches']:>7}"
                  + (f"   <-- {(duration - seconds) * 1000:+.0f} ms against {seconds:g} s"
                     if abs(duration - seconds) > 0.1 else ""))
            if "threads" in result:
                print(f"   {'':>5}  {'':<30} in start()..stop(): {result['recording_cpu']:.2f} s over "
                      f"{result['recording_wall']:.2f} s; threads: {thread_summary(result['threads'])}")
            path.unlink()
    print()

    def mean(key, field="per_minute"):
        return statistics.fmean(row[field] for row in rows[key])

    print(f"   {'summary (mean of rounds)':<34} {'CPU s/min':>9} {'min':>7} {'max':>7} {'server s/min':>12} "
          f"{'file s':>7}")
    for label, key in configs:
        values = [row["per_minute"] for row in rows[key]]
        durations = [row["duration"] for row in rows[key]]
        print(f"   {label:<34} {mean(key):>9.3f} {min(values):>7.3f} {max(values):>7.3f} "
              f"{mean(key, 'server_per_minute'):>12.3f} {min(durations):>7.3f}")
    print()
    # Ratios within each round, then their median: a drift in load between rounds cancels.
    for label, key in (("ours / parec", "ours"), ("ours + callback / parec", "ours_callback"),
                       ("ours / parec --latency-msec=10", "ours")):
        reference = "parec_10ms" if "latency" in label else "parec"
        ratios = [a["per_minute"] / b["per_minute"] if b["per_minute"] > 0 else float("inf")
                  for a, b in zip(rows[key], rows[reference])]
        print(f"   ratio {label:<34} {statistics.median(ratios):7.2f}  "
              f"(rounds: {', '.join(f'{r:.2f}' for r in ratios)})")
    for key, label in (("ours", "ours"), ("ours_callback", "ours + callback")):
        inside = statistics.fmean(row["recording_cpu"] / (row["recording_wall"] / 60) for row in rows[key])
        print(f"   {label}: CPU s/min within start()..stop() only (no interpreter start/exit): {inside:.3f}")
    print(f"   expected file duration {seconds:g} s; shortest seen "
          f"{min(row['duration'] for key in rows for row in rows[key]):.3f} s, longest "
          f"{max(row['duration'] for key in rows for row in rows[key]):.3f} s")
    print()
    block_diagnostic(min(seconds, 5))


def block_diagnostic(seconds: float) -> None:
    """Not part of the figures above: how big and how frequent the blocks that the
    capture hands on are, under the same playback, seen by a counting callable."""
    from kelvane import AudioRecorder

    frames: list[int] = []
    recorder = AudioRecorder("")
    recorder.start_with_callback(lambda block, sample_count, channels, rate: frames.append(sample_count // channels))
    time.sleep(seconds)
    recorder.stop()
    block_ms = np.array(frames) * 1000 / RATE
    print(f"   blocks handed to a callable over {seconds:g} s with the tone playing: {len(frames) / seconds:.0f} per s, "
          f"size median {np.median(block_ms):.2f} ms, mean {block_ms.mean():.2f} ms, "
          f"{(block_ms < 1).mean() * 100:.0f}% under 1 ms")
    print()


# ---------------------------------------------------------------------------------------
# B. Click-to-callable delay

PA_STREAM_PLAYBACK = 1
PA_SAMPLE_FLOAT32LE = 5


class PaSampleFormat(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class PaBufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


class SimplePlayer:
    """A playback stream through libpulse's simple API."""

    def __init__(self, target_latency_ms: float):
        self.lib = ctypes.CDLL("libpulse-simple.so.0")
        self.pulse = ctypes.CDLL("libpulse.so.0")
        lib = self.lib
        lib.pa_simple_new.restype = ctypes.c_void_p
        lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                      ctypes.c_char_p, ctypes.POINTER(PaSampleFormat), ctypes.c_void_p,
                                      ctypes.POINTER(PaBufferAttr), ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_write.restype = ctypes.c_int
        lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                        ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_get_latency.restype = ctypes.c_uint64
        lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_drain.restype = ctypes.c_int
        lib.pa_simple_drain.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
        lib.pa_simple_free.restype = None
        lib.pa_simple_free.argtypes = [ctypes.c_void_p]
        self.pulse.pa_strerror.restype = ctypes.c_char_p
        self.pulse.pa_strerror.argtypes = [ctypes.c_int]

        sample_format = PaSampleFormat(PA_SAMPLE_FLOAT32LE, RATE, CHANNELS)
        unset = 0xFFFFFFFF
        tlength = int(RATE * target_latency_ms / 1000) * CHANNELS * 4
        attributes = PaBufferAttr(unset, tlength, unset, unset, unset)
        self.error = ctypes.c_int(0)
        self.handle = lib.pa_simple_new(None, b"kelvane bench", PA_STREAM_PLAYBACK, SINK.encode(), b"clicks",
                                        ctypes.byref(sample_format), None, ctypes.byref(attributes),
                                        ctypes.byref(self.error))
        if not self.handle:
            raise RuntimeError(f"pa_simple_new: {self._error_text()}")

    def _error_text(self) -> str:
        return self.pulse.pa_strerror(self.error.value).decode()

    def write(self, data: bytes) -> None:
        if self.lib.pa_simple_write(self.handle, data, len(data), ctypes.byref(self.error)) < 0:
            raise RuntimeError(f"pa_simple_write: {self._error_text()}")

    def latency_us(self) -> int:
        value = self.lib.pa_simple_get_latency(self.handle, ctypes.byref(self.error))
        if value == 0xFFFFFFFFFFFFFFFF:
            raise RuntimeError(f"pa_simple_get_latency: {self._error_text()}")
        return value

    def close(self) -> None:
        if self.handle:
            self.lib.pa_simple_drain(self.handle, ctypes.byref(self.error))
            self.lib.pa_simple_free(self.handle)
            self.handle = None


class ClickDetector:
    """The callable: notes the arrival time and recorded frame of every block that holds
    a sample above 0.5, and the sizes and spacing of all blocks."""

    def __init__(self):
        self.frames = 0
        self.hits: list[tuple[float, int]] = []
        self.block_frames: list[int] = []
        self.arrivals: list[float] = []
        self.callback_seconds = 0.0

    def __call__(self, block, sample_count, channels, sample_rate):
        arrived = time.monotonic()
        samples = np.frombuffer(block, dtype="<f4")
        if samples.size and samples.max() > 0.5:
            first = int(np.argmax(samples > 0.5)) // channels
            self.hits.append((arrived, self.frames + first))
        frames = sample_count // channels
        self.frames += frames
        self.block_frames.append(frames)
        self.arrivals.append(arrived)
        self.callback_seconds += time.monotonic() - arrived


def play_clicks(player: SimplePlayer, count: int, chunk_frames: int, click_frame: int, spacing_chunks: int,
                lead_in_chunks: int, clicks: list, failure: list) -> None:
    """Feeds the stream with silence and a click every `spacing_chunks` chunks; notes,
    for each click, its frame in the played stream, the write time, the reported latency
    and the resulting instant it is played."""
    silence = bytes(chunk_frames * CHANNELS * 4)
    click_chunk = np.zeros((chunk_frames, CHANNELS), dtype="<f4")
    click_chunk[click_frame, :] = 1.0
    click_chunk = click_chunk.tobytes()
    frames_after_click = chunk_frames - 1 - click_frame
    try:
        written = 0
        chunk = 0
        while len(clicks) < count:
            is_click = chunk >= lead_in_chunks and (chunk - lead_in_chunks) % spacing_chunks == 0
            player.write(click_chunk if is_click else silence)
            if is_click:
                t_written = time.monotonic()
                latency = player.latency_us()
                t_played = t_written + latency / 1e6 - frames_after_click / RATE
                clicks.append((written + click_frame, t_written, latency, t_played))
            written += chunk_frames
            chunk += 1
        for _ in range(lead_in_chunks):  # a tail of silence before the drain
            player.write(silence)
    except Exception as error:  # noqa: BLE001 - reported by the caller
        failure.append(error)


def match_clicks(clicks: list, hits: list) -> tuple[list, dict]:
    """Pairs each click with the block it arrived in, in order, each at most once.

    The first hit is paired by time (the latest click played before it arrived, with
    50 ms of slack); every later one by its recorded frame: the distance between two
    recorded clicks must be the distance between the played ones. A hit whose frame
    fits no click (a jump in the stream) is paired by time again and counted."""
    pairs = []
    stats = {"reanchored": 0, "unmatched_hits": 0, "max_frame_residual": 0, "offset_jumps": []}
    next_click = 0
    offset = None  # recorded frame - played frame

    def by_time(t_arrival):
        best = None
        for index in range(next_click, len(clicks)):
            if clicks[index][3] <= t_arrival + 0.05:
                best = index
            else:
                break
        return best

    for t_arrival, recorded_frame in hits:
        index = None
        if offset is not None:
            target = recorded_frame - offset
            for candidate in range(next_click, len(clicks)):
                residual = abs(clicks[candidate][0] - target)
                if residual <= 480:  # 10 ms
                    index = candidate
                    stats["max_frame_residual"] = max(stats["max_frame_residual"], residual)
                    break
                if clicks[candidate][0] > target:
                    break
            if index is None:
                stats["reanchored"] += 1
        if index is None:
            index = by_time(t_arrival)
        if index is None:
            stats["unmatched_hits"] += 1
            continue
        if offset is not None and recorded_frame - clicks[index][0] != offset:
            stats["offset_jumps"].append(recorded_frame - clicks[index][0] - offset)
        offset = recorded_frame - clicks[index][0]
        pairs.append((clicks[index], t_arrival))
        next_click = index + 1
    return pairs, stats


# For comparison with the recorder: a minimal reader of the same monitor in a process of
# its own (so it shares no interpreter lock with the recorder), through libpulse-simple,
# with the recorder's fragment size. It reads 1 ms at a time, notes the arrival time and
# stream frame of every read holding a sample above 0.5, and stops when its standard
# input closes; then it prints the hits as JSON.
REFERENCE_READER = r"""
import ctypes, json, sys, threading, time
import numpy as np

RATE, CHANNELS, MONITOR, FRAGMENT_MS = 48000, 2, sys.argv[1], float(sys.argv[2])

class SampleFormat(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

class Attr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]

lib = ctypes.CDLL("libpulse-simple.so.0")
lib.pa_simple_new.restype = ctypes.c_void_p
lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                              ctypes.POINTER(SampleFormat), ctypes.c_void_p, ctypes.POINTER(Attr),
                              ctypes.POINTER(ctypes.c_int)]
lib.pa_simple_read.restype = ctypes.c_int
lib.pa_simple_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
lib.pa_simple_free.argtypes = [ctypes.c_void_p]

unset = 0xFFFFFFFF
error = ctypes.c_int(0)
attributes = Attr(unset, unset, unset, unset, int(RATE * FRAGMENT_MS / 1000) * CHANNELS * 4)
handle = lib.pa_simple_new(None, b"kelvane bench reference", 2, MONITOR.encode(), b"reference reader",
                           ctypes.byref(SampleFormat(5, RATE, CHANNELS)), None, ctypes.byref(attributes), ctypes.byref(error))
if not handle:
    sys.exit(f"pa_simple_new failed: {error.value}")
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
read_frames = RATE // 1000
buffer = ctypes.create_string_buffer(read_frames * CHANNELS * 4)
hits, frames = [], 0
print("ready", flush=True)
while not done.is_set():
    if lib.pa_simple_read(handle, buffer, len(buffer), ctypes.byref(error)) < 0:
        sys.exit(f"pa_simple_read failed: {error.value}")
    arrived = time.monotonic()
    samples = np.frombuffer(buffer, dtype="<f4")
    if samples.max() > 0.5:
        hits.append((arrived, frames + int(np.argmax(samples > 0.5)) // CHANNELS))
    frames += read_frames
lib.pa_simple_free(handle)
print(json.dumps(hits), flush=True)
"""


def summarize_delays(label: str, clicks: list, hits: list, trusted_frames: set) -> None:
    pairs, stats = match_clicks(clicks, hits)
    clean = [(t_arrival - click[3]) * 1000 for click, t_arrival in pairs if click[0] in trusted_frames]
    every = [(t_arrival - click[3]) * 1000 for click, t_arrival in pairs]
    from_write = [(t_arrival - click[1]) * 1000 for click, t_arrival in pairs]

    def line(text, values):
        if values:
            print(f"     {text:<42} median {statistics.median(values):6.2f}   p95 {percentile(values, 95):6.2f}   "
                  f"max {max(values):6.2f}   min {min(values):6.2f}   count {len(values)}")

    jumps = stats["offset_jumps"]
    print(f"   {label}: {len(hits)} blocks with a click, {len(pairs)} matched to clicks, "
          f"{stats['unmatched_hits']} unmatched; recorded minus played frame position changed {len(jumps)} times"
          + (f" (by {', '.join(str(j) for j in jumps[:8])}{' ...' if len(jumps) > 8 else ''} frames)" if jumps else "")
          + f", {stats['reanchored']} matched by time")
    line("delay played -> arrival (ms):", clean)
    if len(clean) != len(every):
        line("  same, with the clicks next to a jump:", every)
    line("delay written -> arrival (ms), all clicks:", from_write)


def delay_benchmark(count: int) -> None:
    from kelvane import AudioRecorder

    chunk_frames = 240          # 5 ms
    click_frame = 120
    spacing_chunks = 20         # a click every 100 ms
    lead_in_chunks = 100        # 0.5 s of silence first
    target_latency_ms = 10

    print(f"== B. Delay from a click played into {SINK} to its arrival at the callable")
    print(f"   {count} clicks, one every {spacing_chunks * chunk_frames / RATE * 1000:.0f} ms, from a libpulse-simple "
          f"playback stream (tlength {target_latency_ms} ms,")
    print(f"   written in {chunk_frames * 1000 / RATE:.0f} ms chunks); played at = write time + "
          "pa_simple_get_latency - frames after the click.")
    print("   Recorder: AudioRecorder(\"\").start_with_callback(detector) in this process.")
    print()

    detector = ClickDetector()
    recorder = AudioRecorder("")
    recorder.start_with_callback(detector)
    recorder_started = time.monotonic()
    player_connected = float("nan")
    clicks: list = []
    failure: list = []
    player = None
    reference = subprocess.Popen([sys.executable, "-c", REFERENCE_READER, MONITOR, str(RECORD_FRAGMENT_MS)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if reference.stdout.readline().strip() != "ready":
            raise RuntimeError("the reference reader did not start")
        time.sleep(1.0)  # let the capture settle
        player = SimplePlayer(target_latency_ms)
        player_connected = time.monotonic()
        thread = threading.Thread(target=play_clicks, daemon=True,
                                  args=(player, count, chunk_frames, click_frame, spacing_chunks, lead_in_chunks,
                                        clicks, failure))
        thread.start()
        thread.join()
        time.sleep(0.5)
    finally:
        recorder.stop()
        if player is not None:
            player.close()
        output, _ = reference.communicate(timeout=COMMAND_TIMEOUT)
    if failure:
        raise failure[0]
    if reference.returncode != 0:
        raise RuntimeError(f"the reference reader failed ({reference.returncode})")
    reference_hits = [tuple(hit) for hit in json.loads(output.strip().splitlines()[-1])]

    latencies = [click[2] / 1000 for click in clicks]

    # How consistent the "played at" instants are: between two consecutive clicks they
    # must lie as far apart as the clicks' frames do (at 48 kHz). A large difference is
    # a jump in the played stream (an underrun of the click stream: it pauses until
    # refilled) or a wrong report; a click next to one has no trustworthy instant.
    frames = np.array([c[0] for c in clicks], dtype=float)
    played = np.array([c[3] for c in clicks])
    step_error = np.abs(np.diff(played) - np.diff(frames) / RATE) * 1000
    bad_step = step_error > 2
    trusted = np.ones(len(clicks), dtype=bool)
    trusted[:-1] &= ~bad_step
    trusted[1:] &= ~bad_step
    trusted_frames = set(frames[trusted].astype(int).tolist())

    block_ms = np.array(detector.block_frames) * 1000 / RATE
    arrivals = np.array(detector.arrivals)
    gaps = np.diff(arrivals) * 1000
    widest = int(np.argmax(gaps))
    received_ms = detector.frames * 1000 / RATE
    elapsed_ms = (arrivals[-1] - recorder_started) * 1000

    print(f"   clicks played {len(clicks)}; click stream latency reported (ms): median "
          f"{statistics.median(latencies):.2f}, min {min(latencies):.2f}, max {max(latencies):.2f}")
    summarize_delays("ours (the callable)", clicks, detector.hits, trusted_frames)
    summarize_delays(f"reference reader (libpulse-simple record, {RECORD_FRAGMENT_MS} ms fragments, own process)",
                     clicks, reference_hits, trusted_frames)
    print("   checks:")
    print(f"     'played at' of consecutive clicks vs their frame distance: |error| median "
          f"{np.median(step_error):.3f} ms, p95 {percentile(step_error, 95):.3f} ms; "
          f"{int(bad_step.sum())} steps off by more than 2 ms, so {int((~trusted).sum())} clicks next to them "
          f"are left out of the 'played' lines")
    print(f"     audio received by the callable {received_ms:.0f} ms, time from start() to the last block "
          f"{elapsed_ms:.0f} ms (received - elapsed: {received_ms - elapsed_ms:+.0f} ms)")
    print(f"     blocks at the callable: {len(block_ms)}, size median {np.median(block_ms):.2f} ms, "
          f"mean {block_ms.mean():.2f} ms (max {block_ms.max():.2f}); spacing median {np.median(gaps):.2f} ms, "
          f"p95 {percentile(gaps, 95):.2f} ms, max {gaps[widest]:.1f} ms "
          f"(at {arrivals[widest] - recorder_started:.2f} s; the player connected at "
          f"{player_connected - recorder_started:.2f} s); "
          f"time in the callable {detector.callback_seconds * 1e6 / len(block_ms):.0f} us per block")
    print()


# ---------------------------------------------------------------------------------------


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20, help="length of each recording in part A")
    parser.add_argument("--repeats", type=int, default=3, help="rounds of part A")
    parser.add_argument("--clicks", type=int, default=300, help="clicks in part B")
    parser.add_argument("--skip-cpu", action="store_true")
    parser.add_argument("--skip-delay", action="store_true")
    options = parser.parse_args()

    import kelvane

    print("kelvane recording benchmark")
    print(f"   python {platform.python_version()} ({sys.executable}); kelvane from {pathlib.Path(kelvane.__file__).parent}")
    print(f"   {platform.platform()}; {os.cpu_count()} CPUs; "
          f"{subprocess.run(['pulseaudio', '--version'], capture_output=True, text=True).stdout.strip()}")
    print()

    base = tempfile.gettempdir()
    if len(base) > 60:  # the server's socket path must stay short
        base = "/tmp"
    work = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-bench-", dir=base))
    server = Server(work / "server")
    tone = Tone()
    try:
        server.start()
        os.environ["PULSE_SERVER"] = server.address  # for the children and for part B
        print(f"   private server {server.address} (PID {server.pid})")
        print()
        if not options.skip_cpu:
            tone.start()
            try:
                cpu_benchmark(server, work, options.seconds, options.repeats)
            finally:
                tone.stop()
        if not options.skip_delay:
            delay_benchmark(options.clicks)
    finally:
        tone.stop()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
