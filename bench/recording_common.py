"""What the recording benchmarks share: private sound servers (the tests' wrapper), a
tone that plays throughout, the recorders under comparison run as processes of their
own and measured from outside, and the click player and matcher for the latency from
a click played into the sink to its arrival in user code.

Every recorder runs as its own process, so the same measurements apply to all:

- whole process: user + sys CPU and context switches from wait4, over the process's
  whole life (interpreter start-up, imports and connection included);
- steady state: the same figures read from /proc/PID/task/* at two instants inside the
  recording (from STEADY_FROM seconds after launch until just before it is told to
  stop), per minute of that window; the thread count is read at the first instant;
  each thread's context switches too, which count its wake-ups (a capture thread's);
- the sound server's processes' CPU time over the steady window.
"""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import json
import os
import pathlib
import pty
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPOSITORY / "tests" / "python"))

from sound_server import DEFAULT_SINK, SoundServer, SoundServerError  # noqa: E402  (the tests' wrapper, shared)

SINK = DEFAULT_SINK
MONITOR = SINK + ".monitor"
RATE = 48000
CHANNELS = 2
COMMAND_TIMEOUT = 60
CLOCK_TICK = os.sysconf("SC_CLK_TCK")
STEADY_FROM = 2.0  # seconds after launch: start-up is over
CHILD = pathlib.Path(__file__).resolve().parent / "recording_child.py"
FRAGMENT_RECORDER = REPOSITORY / "build" / "bench" / "bench" / "fragment_recorder"


# ---------------------------------------------------------------------------------------
# Processes and servers


def task_cpu_seconds(task: pathlib.Path) -> float:
    """A thread's CPU time: the scheduler's own count (nanoseconds, where the kernel
    shows it), else user + sys from stat, which counts in clock ticks (10 ms): too
    coarse for a recorder that uses a few milliseconds a second."""
    try:
        for line in (task / "sched").read_text().splitlines():
            if line.startswith("se.sum_exec_runtime"):
                return float(line.split(":")[1]) / 1000  # milliseconds
    except OSError:
        pass
    stat = (task / "stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def thread_figures(pid: int) -> dict[int, tuple[float, int]]:
    """CPU seconds and context switches (voluntary and not: each is a wake-up of the
    thread, or a preemption) of each thread of a live process, by thread id."""
    figures = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            cpu = task_cpu_seconds(task)
            status = (task / "status").read_text()
        except OSError:
            continue  # the thread has just ended
        switches = sum(int(line.split()[1]) for line in status.splitlines()
                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        figures[int(task.name)] = (cpu, switches)
    return figures


def task_figures(pid: int) -> tuple[float, int, int]:
    """CPU seconds, context switches and threads of a live process, summed over its
    threads."""
    figures = thread_figures(pid)
    return sum(cpu for cpu, _ in figures.values()), sum(s for _, s in figures.values()), len(figures)


def process_cpu_seconds(pid: int) -> float:
    return task_figures(pid)[0]


class BenchServer:
    """A private server (PulseAudio or a PipeWire session) in its own directory."""

    def __init__(self, kind: str, directory: pathlib.Path):
        self.kind = kind
        self.server = SoundServer(directory, kind=kind)

    def start(self, attempts: int = 3) -> BenchServer:
        # A session whose parts come up late on a loaded machine can fail its set-up
        # (the start script stops whatever it started); try again before giving up.
        for attempt in range(1, attempts + 1):
            try:
                self.server.start()
                return self
            except SoundServerError as error:
                if attempt == attempts:
                    raise
                print(f"   ({self.kind} did not start, trying again: {str(error).splitlines()[-1]})")
        return self

    def stop(self) -> None:
        self.server.stop()

    @property
    def address(self) -> str:
        return self.server.pulse_server

    @property
    def env(self) -> dict[str, str]:
        """The current environment with PULSE_SERVER pointing at this server."""
        return self.server.env

    def describe(self) -> str:
        return self.server.describe()

    def processes(self) -> dict[str, int]:
        return self.server.server_pids

    def cpu_seconds(self) -> float:
        """CPU time of all the server's processes so far."""
        return sum(process_cpu_seconds(pid) for pid in self.processes().values())


@contextlib.contextmanager
def server_session(kind: str):
    """A private server of `kind` in a work directory of its own: yields (work, server),
    and stops the server and removes the directory on the way out."""
    with work_directory() as work:
        server = BenchServer(kind, work / "server")
        try:
            server.start()
            yield work, server
        finally:
            server.stop()


def add_server_option(parser, default: str = "pulseaudio") -> None:
    """--server, repeatable; a benchmark reads `options.server or [its defaults]`."""
    parser.add_argument("--server", action="append", choices=("pulseaudio", "pipewire"),
                        help=f"the kind of private server (repeat for both; default {default})")


def add_round_options(parser) -> None:
    """--seconds and --rounds of the interleaved rounds."""
    parser.add_argument("--seconds", type=float, default=20, help="length of each recording")
    parser.add_argument("--rounds", type=int, default=5)


@contextlib.contextmanager
def work_directory():
    """A directory of the run's own for the servers and the recordings, removed with
    what it holds on the way out."""
    base = tempfile.gettempdir()
    if len(base) > 60:  # a server's socket path must stay short
        base = "/tmp"
    directory = pathlib.Path(tempfile.mkdtemp(prefix="kelvane-bench-", dir=base))
    try:
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)


class FedPlayer:
    """pacat playing float32 into the sink, fed through a pipe by a thread of this
    process, one second at a time from `next_second(frames_written)` (so that its
    length has no bound). A context manager; stop() ends it as well."""

    def __init__(self, env: dict[str, str], next_second, stream_name: str, latency_ms: int):
        self.next_second = next_second
        self.frames_written = 0
        self.stopping = threading.Event()
        self.process = subprocess.Popen(
            ["pacat", "--playback", "--raw", f"--device={SINK}", "--format=float32le", f"--rate={RATE}",
             f"--channels={CHANNELS}", f"--latency-msec={latency_ms}", f"--stream-name={stream_name}"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self) -> None:
        try:
            while not self.stopping.is_set():
                self.process.stdin.write(self.next_second(self.frames_written))
                self.process.stdin.flush()
                self.frames_written += RATE
        except (BrokenPipeError, ValueError, OSError):
            pass

    def stop(self) -> None:
        self.stopping.set()
        self.process.terminate()
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.wait(timeout=COMMAND_TIMEOUT)
        self.thread.join(timeout=COMMAND_TIMEOUT)

    def __enter__(self) -> FedPlayer:
        return self

    def __exit__(self, *exception) -> None:
        self.stop()


def tone_player(env: dict[str, str]) -> FedPlayer:
    """A 440 Hz tone at 0.25 played into the sink without end."""
    t = np.arange(RATE) / RATE  # one second: 440 whole periods, so it loops seamlessly
    second = np.repeat((0.25 * np.sin(2 * np.pi * 440 * t)).astype("<f4"), CHANNELS).tobytes()
    return FedPlayer(env, lambda _: second, "bench tone", 100)


# ---------------------------------------------------------------------------------------
# The recorders


@dataclasses.dataclass(frozen=True)
class Recorder:
    """One recorder under comparison. `command(path)` runs it in CPU mode (recording to
    `path` when it writes a file; it stops on SIGINT, when its standard input closes or,
    "self", after the `seconds` it was told on its command line); `clicks_command()`
    runs it as a click listener (None: it cannot be one). `seconds`, when set, is the
    length of its runs instead of the round's; `terminal` runs it with its standard
    output and error on a pseudo-terminal (as a user's shell would), not a pipe."""

    key: str
    label: str
    command: object  # (path: pathlib.Path) -> list[str]
    clicks_command: object = None  # () -> list[str]
    stops_on: str = "stdin"  # "stdin", "sigint" or "self"
    writes_wav: bool = False
    env: dict | None = None  # added to the environment
    seconds: float | None = None
    terminal: bool = False


def python_child(*arguments: str) -> list[str]:
    return [sys.executable, str(CHILD), *arguments]


def parec_command(latency_ms: float | None, path: pathlib.Path) -> list[str]:
    command = ["parec", "--file-format=wav", "-d", MONITOR, "--format=s16le", f"--rate={RATE}",
               f"--channels={CHANNELS}"]
    if latency_ms is not None:
        command.append(f"--latency-msec={latency_ms:g}")
    return command + [str(path)]


def peer_recorders(baseline_site: str | None = None) -> list[Recorder]:
    """Ours (three uses), the Python peers and parec; with a baseline, ours as built from
    that site directory too."""
    recorders = [
        Recorder("ours_wav", "ours, WAV only", lambda p: python_child("cpu", "ours-wav", str(p)),
                 lambda: python_child("clicks", "ours"), writes_wav=True),
        Recorder("ours_noop", 'ours, no-op callable, path ""', lambda p: python_child("cpu", "ours-noop", "")),
        Recorder("ours_peak", 'ours, numpy peak callable, path ""', lambda p: python_child("cpu", "ours-peak", "")),
    ]
    if baseline_site:
        before = {"PYTHONPATH": baseline_site}
        recorders += [
            Recorder("before_wav", "ours before, WAV only", lambda p: python_child("cpu", "ours-wav", str(p)),
                     lambda: python_child("clicks", "ours"), writes_wav=True, env=before),
            Recorder("before_noop", 'ours before, no-op callable', lambda p: python_child("cpu", "ours-noop", ""),
                     env=before),
            Recorder("before_peak", 'ours before, numpy peak callable', lambda p: python_child("cpu", "ours-peak", ""),
                     env=before),
        ]
    recorders += [
        Recorder("soundcard", "soundcard 480-frame reads, numpy peak",
                 lambda p: python_child("cpu", "soundcard", ""), lambda: python_child("clicks", "soundcard")),
        Recorder("sounddevice", "sounddevice 480-frame blocks, numpy peak",
                 lambda p: python_child("cpu", "sounddevice", ""), lambda: python_child("clicks", "sounddevice"),
                 env={"PULSE_SOURCE": MONITOR}),
        Recorder("parec_10ms", "parec --latency-msec=10", lambda p: parec_command(10, p),
                 lambda: python_child("clicks", "parec"), stops_on="sigint", writes_wav=True),
        Recorder("parec", "parec (default latency)", lambda p: parec_command(None, p), stops_on="sigint",
                 writes_wav=True),
    ]
    return recorders


CLI_SECONDS = 30.0  # the length of the command line's recordings (and of parec's beside them)

# The consumers of a Stream (recording_child.py's modes) that a run can choose.
STREAM_MODES = {
    "stream_meter_1s": ("stream-meter-1s", "Stream, 1 s blocks, 10 ms meter"),
    "stream_meter": ("stream-meter", "Stream, blocks as they come, 10 ms meter"),
    "stream_480": ("stream-480", "Stream, blocksize=480, frames counted"),
    "stream_16k_mono": ("stream-16k-mono", "Stream, 16 kHz mono (soxr), frames counted"),
    "stream_16k_mono_1s": ("stream-16k-mono-1s", "Stream, 16 kHz mono, 1 s blocks, frames counted"),
    "call_16k_mono": ("stream-call-16k-mono", "Stream + microphone, 16 kHz mono, frames counted"),
    "call_16k_mono_1s": ("stream-call-16k-mono-1s", "Stream + microphone, 16 kHz mono, 1 s blocks"),
}


def command_line_command(path: pathlib.Path) -> list[str]:
    return [sys.executable, "-m", "kelvane", "record", str(path), "--seconds", f"{CLI_SECONDS:g}"]


def user_facing_recorders(baseline_site: str | None = None) -> list[Recorder]:
    """Stream consumers and the command line recording a device-format WAV for
    CLI_SECONDS, its meter on a terminal and, output to a pipe, off; with a baseline,
    the same with the build in that site directory too ("before_" keys)."""
    builds = [("", "", None)]
    if baseline_site:
        builds.append(("before_", " (before)", {"PYTHONPATH": baseline_site}))
    recorders = []
    for prefix, suffix, env in builds:
        recorders += [Recorder(prefix + key, label + suffix, lambda p, mode=mode: python_child("cpu", mode, ""),
                               env=env)
                      for key, (mode, label) in STREAM_MODES.items()]
        recorders += [
            Recorder(prefix + "cli_terminal", f"command line .wav {CLI_SECONDS:g} s, meter on a terminal{suffix}",
                     command_line_command, stops_on="self", writes_wav=True, env=env, seconds=CLI_SECONDS,
                     terminal=True),
            Recorder(prefix + "cli_pipe", f"command line .wav {CLI_SECONDS:g} s, output to a pipe{suffix}",
                     command_line_command, stops_on="self", writes_wav=True, env=env, seconds=CLI_SECONDS),
        ]
    return recorders


def fragment_recorders(fragments_ms: list[float]) -> list[Recorder]:
    """The recorder's engine (no Python) with each fragment size."""
    return [Recorder(f"fragment_{f:g}", f"ours, {f:g} ms fragments",
                     lambda p, f=f: [str(FRAGMENT_RECORDER), f"{f:g}", "wav", str(p)],
                     lambda f=f: [str(FRAGMENT_RECORDER), f"{f:g}", "clicks"], writes_wav=True)
            for f in fragments_ms]


@dataclasses.dataclass
class Measurement:
    seconds: float  # the wall time of the whole process
    cpu: float  # whole process, user + sys
    switches: int
    steady_seconds: float
    steady_cpu: float
    steady_switches: int
    threads: int
    server_cpu: float  # over the steady window
    report: dict  # what the child printed last, as JSON
    thread_switches: dict[int, int]  # over the steady window, by thread id

    def whole_cpu(self) -> float:
        return self.cpu

    def per_minute(self) -> float:
        return self.cpu / self.seconds * 60

    def steady_per_minute(self) -> float:
        return self.steady_cpu / self.steady_seconds * 60

    def server_per_minute(self) -> float:
        return self.server_cpu / self.steady_seconds * 60

    def steady_switches_per_second(self) -> float:
        return self.steady_switches / self.steady_seconds

    def python_threads(self) -> set[int]:
        """The ids of the threads the child started in Python, as it reported them."""
        return set(self.report.get("python_threads", ()))

    def capture_wakeups_per_second(self) -> float:
        """Context switches per second of the busiest thread that is not one of the
        child's Python threads: in ours, the capture thread."""
        native = [n for tid, n in self.thread_switches.items() if tid not in self.python_threads()]
        return max(native, default=0) / self.steady_seconds

    def python_wakeups_per_second(self) -> float:
        """Context switches per second of the child's Python threads (the consumer)."""
        python = self.python_threads()
        return sum(n for tid, n in self.thread_switches.items() if tid in python) / self.steady_seconds


def child_environment(server: BenchServer) -> dict[str, str]:
    # numpy's BLAS would start idle worker threads in the Python recorders: one thread
    # keeps the thread counts about the recorders. The children record MONITOR.
    return {**os.environ, "PULSE_SERVER": server.address, "OPENBLAS_NUM_THREADS": "1",
            "KELVANE_BENCH_MONITOR": MONITOR}


def read_to_end(stream) -> bytes:
    chunks = []
    try:
        while chunk := stream.read(1 << 16):
            chunks.append(chunk)
    except OSError:  # a pseudo-terminal's reads fail (EIO) once the child has closed its side
        pass
    return b"".join(chunks)


def measure(recorder: Recorder, path: pathlib.Path, seconds: float, server: BenchServer) -> Measurement:
    """Runs one recorder for `seconds` (or the length of its own) and measures it."""
    seconds = recorder.seconds or seconds
    env = {**child_environment(server), **(recorder.env or {})}
    if recorder.terminal:
        terminal, attached = pty.openpty()
        outputs = {"stdout": attached, "stderr": attached}
    else:
        outputs = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    began = time.monotonic()
    child = subprocess.Popen(recorder.command(path), stdin=subprocess.PIPE, env=env, cwd=path.parent, **outputs)
    if recorder.terminal:
        os.close(attached)
        streams = {"out": os.fdopen(terminal, "rb", buffering=0)}
    else:
        streams = {"out": child.stdout, "err": child.stderr}
    output: dict[str, bytes] = {}
    readers = [threading.Thread(target=lambda name=name, stream=stream: output.update({name: read_to_end(stream)}),
                                daemon=True)
               for name, stream in streams.items()]
    for reader in readers:
        reader.start()
    try:
        time.sleep(STEADY_FROM)
        steady_began = time.monotonic()
        threads0 = thread_figures(child.pid)
        server0 = server.cpu_seconds()
        # One that stops by itself may end at any moment after its `seconds`.
        steady_until = seconds - (1.0 if recorder.stops_on == "self" else 0.0)
        time.sleep(max(0.0, steady_until - (time.monotonic() - began)))
        threads1 = thread_figures(child.pid)
        server1 = server.cpu_seconds()
        steady_seconds = time.monotonic() - steady_began
    except BaseException:  # Ctrl-C, or the child ended early: it must not outlive the benchmark
        child.kill()
        child.wait()
        raise
    if recorder.stops_on == "sigint":
        child.send_signal(signal.SIGINT)
    child.stdin.close()
    for reader in readers:
        reader.join()
    for stream in streams.values():
        stream.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)  # reaped here: Popen must not wait for it again
    wall = time.monotonic() - began
    if child.returncode != 0:
        raise RuntimeError(f"{recorder.label} exited with {child.returncode}: "
                           f"{(output.get('err') or output.get('out', b'')).decode(errors='replace')}")
    lines = output.get("out", b"").decode(errors="replace").strip().splitlines()
    report = json.loads(lines[-1]) if lines and lines[-1].startswith("{") else {}
    thread_switches = {tid: switches - threads0.get(tid, (0.0, 0))[1] for tid, (_, switches) in threads1.items()}
    return Measurement(wall, usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw, steady_seconds,
                       sum(c for c, _ in threads1.values()) - sum(c for c, _ in threads0.values()),
                       sum(thread_switches.values()), len(threads0), server1 - server0, report, thread_switches)


def interleaved_rounds(recorders: list[Recorder], server: BenchServer, work: pathlib.Path, seconds: float,
                       rounds: int, progress=print) -> dict[str, list[Measurement]]:
    """Runs every recorder once per round, in the same order each round (so that drifts
    in load hit all alike), and returns the measurements by recorder key."""
    results: dict[str, list[Measurement]] = {r.key: [] for r in recorders}
    for round_ in range(1, rounds + 1):
        for recorder in recorders:
            path = work / f"{recorder.key}-{round_}.wav"
            result = measure(recorder, path, seconds, server)
            results[recorder.key].append(result)
            progress(f"   round {round_}  {recorder.label:<44} steady {result.steady_per_minute():6.3f} CPU s/min, "
                     f"server {result.server_per_minute():6.3f}, {result.steady_switches_per_second():5.0f} cs/s, "
                     f"load {os.getloadavg()[0]:.2f}")
            path.unlink(missing_ok=True)
    return results


def ratios_by_round(results, key, reference, figure) -> list[float]:
    """key's figure divided by reference's in the same round, round by round (none when
    either was not run)."""
    if key not in results or reference not in results:
        return []
    return [figure(a) / figure(b) for a, b in zip(results[key], results[reference]) if figure(b) > 0]


def median_of_ratios(results, key, reference, figure) -> float:
    """The median over rounds of key's figure divided by reference's in the same round."""
    ratios = ratios_by_round(results, key, reference, figure)
    return statistics.median(ratios) if ratios else float("nan")


def median_of(measurements: list[Measurement], figure) -> float:
    return statistics.median(figure(m) for m in measurements)


def load_line() -> str:
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} CPUs"


# ---------------------------------------------------------------------------------------
# Clicks: played into the sink, heard by several listeners at once

PA_STREAM_PLAYBACK = 1
PA_SAMPLE_FLOAT32LE = 5


class PaSampleFormat(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class PaBufferAttr(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


class SimplePlayer:
    """A playback stream through libpulse's simple API (PULSE_SERVER names the server)."""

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


CHUNK_FRAMES = 240  # 5 ms
SPACING_CHUNKS = 20  # a click about every 100 ms: 20 to 23 chunks apart, at a random frame of its chunk
LEAD_IN_CHUNKS = 100  # 0.5 s of silence first
PLAYER_LATENCY_MS = 10


def play_clicks(player: SimplePlayer, count: int) -> list[tuple[int, float, float]]:
    """Feeds the stream with silence and a click about every SPACING_CHUNKS chunks;
    returns, for each click, its frame in the played stream, the instant its chunk was
    written and the instant it is played (write time + reported latency - frames after
    the click). The spacing and the click's place in its chunk vary at random, so that
    the clicks do not keep one phase against the recorders' fragments."""
    random = np.random.default_rng(1)
    silence = bytes(CHUNK_FRAMES * CHANNELS * 4)
    clicks = []
    written = 0
    next_click = LEAD_IN_CHUNKS
    chunk = 0
    while len(clicks) < count:
        if chunk == next_click:
            click_frame = int(random.integers(CHUNK_FRAMES))
            click_chunk = np.zeros((CHUNK_FRAMES, CHANNELS), dtype="<f4")
            click_chunk[click_frame, :] = 1.0
            player.write(click_chunk.tobytes())
            written_at = time.monotonic()
            played = written_at + player.latency_us() / 1e6 - (CHUNK_FRAMES - 1 - click_frame) / RATE
            clicks.append((written + click_frame, written_at, played))
            next_click += SPACING_CHUNKS + int(random.integers(4))
        else:
            player.write(silence)
        written += CHUNK_FRAMES
        chunk += 1
    for _ in range(LEAD_IN_CHUNKS):  # a tail of silence before the drain
        player.write(silence)
    return clicks


def trusted_clicks(clicks: list[tuple[int, float, float]]) -> set[int]:
    """The clicks whose "played at" instant agrees with their neighbours' to 2 ms given
    the frame distance (a jump means the click stream underran or a report was off)."""
    frames = np.array([c[0] for c in clicks], dtype=float)
    played = np.array([c[2] for c in clicks])
    bad_step = np.abs(np.diff(played) - np.diff(frames) / RATE) * 1000 > 2
    trusted = np.ones(len(clicks), dtype=bool)
    trusted[:-1] &= ~bad_step
    trusted[1:] &= ~bad_step
    return set(frames[trusted].astype(int).tolist())


@dataclasses.dataclass
class Delays:
    """A listener's delays (ms) over the trusted clicks: from the write of the click's
    chunk (the player's buffer of PLAYER_LATENCY_MS included) and from the instant it
    is played."""

    from_write: list[float]
    from_play: list[float]


def click_delays(clicks: list[tuple[int, float, float]], hits: list[tuple[float, int]]) -> Delays:
    """Pairs each heard click with the played one, in order, and returns the delays.
    The first hit is paired by time (the latest click played before it, with 50 ms of
    slack), every later one by its recorded frame distance to the first, falling back
    to time after a jump."""
    trusted = trusted_clicks(clicks)
    delays = Delays([], [])
    next_click = 0
    offset = None  # recorded frame - played frame
    for arrived, recorded_frame in hits:
        index = None
        if offset is not None:
            target = recorded_frame - offset
            for candidate in range(next_click, len(clicks)):
                if abs(clicks[candidate][0] - target) <= RATE // 100:
                    index = candidate
                    break
                if clicks[candidate][0] > target:
                    break
        if index is None:
            for candidate in range(next_click, len(clicks)):
                if clicks[candidate][2] <= arrived + 0.05:
                    index = candidate
                else:
                    break
        if index is None:
            continue
        offset = recorded_frame - clicks[index][0]
        if clicks[index][0] in trusted:
            delays.from_write.append((arrived - clicks[index][1]) * 1000)
            delays.from_play.append((arrived - clicks[index][2]) * 1000)
        next_click = index + 1
    return delays


def click_session(listeners: list[Recorder], server: BenchServer, count: int) -> dict[str, Delays]:
    """Starts every listener, plays `count` clicks that all of them hear, and returns
    each listener's delays (ms)."""
    env = child_environment(server)
    children = {}
    try:
        for listener in listeners:
            children[listener.key] = subprocess.Popen(
                listener.clicks_command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                text=True, env={**env, **(listener.env or {})})
        for key, child in children.items():
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError(f"click listener {key} did not start: {child.stderr.read()}")
        time.sleep(1.0)  # let every capture settle
        previous = os.environ.get("PULSE_SERVER")
        os.environ["PULSE_SERVER"] = server.address
        try:
            player = SimplePlayer(PLAYER_LATENCY_MS)
        finally:
            if previous is None:
                os.environ.pop("PULSE_SERVER")
            else:
                os.environ["PULSE_SERVER"] = previous
        try:
            clicks = play_clicks(player, count)
        finally:
            player.close()
        time.sleep(0.5)
    finally:
        outputs = {}
        for key, child in children.items():
            child.stdin.close()
            child.stdin = None  # closed: communicate must not flush it
        for key, child in children.items():
            out, err = child.communicate(timeout=COMMAND_TIMEOUT)
            if child.returncode != 0:
                raise RuntimeError(f"click listener {key} exited with {child.returncode}: {err}")
            outputs[key] = json.loads(out.strip().splitlines()[-1])
    return {key: click_delays(clicks, [tuple(hit) for hit in report["hits"]]) for key, report in outputs.items()}


def percentile(values, q) -> float:
    return float(np.percentile(np.asarray(values, dtype=float), q)) if values else float("nan")
