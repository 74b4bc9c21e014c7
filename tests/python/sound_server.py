"""Private sound servers for the tests and benchmarks: PulseAudio through
scripts/sound_server.sh, or a PipeWire session (pipewire, wireplumber, pipewire-pulse)
through scripts/pipewire_server.sh, on the host or inside the Debian 13 chroot.
Clients reach each one through PULSE_SERVER.

    server = SoundServer(tmp_path, kind="pipewire").start()  # SoundServerError if it cannot start
    server.pulse_server                      # "unix:<socket>"
    server.env                               # os.environ plus PULSE_SERVER, for subprocesses
    server.pids                              # {"pipewire-pulse": ..., "pipewire": ..., ...}
    server.server_pids                       # the server's processes, without its D-Bus
    server.traits                            # what this kind of server does differently
    server.sinks                             # each sink's format as the server reports it
    server.play(b"...", sink="sink_s16_2ch_44k")
    server.record_monitor("sink_s16_2ch_44k", path)  # parec, for a second opinion
    server.record_input("mic", path)                 # parec on an input
    with server.sink_clock() as clock: ...   # clock.ppm(): how fast the sink plays
    with server.microphone() as microphone:  # the input, fed while the block runs
        microphone.feed(b"...")              # what the input then captures
        due = microphone.feed_in_real_time(b"...")  # as a microphone captures it
    server.kill()                            # SIGKILL, e.g. in the middle of a recording
    server.stop()

The sinks and the formats they are created with are listed in SINKS, read from the
table the servers are made from (scripts/sound_server_sinks.txt); DEFAULT_SINK is the
servers' default. Their inputs, pipe sources the tests feed, are in INPUTS (from
scripts/sound_server_sources.txt); MICROPHONE is the default input. KINDS names the
servers that can be started here.

This is the one wrapper of the server scripts: what else starts a server from Python
(benchmarks, the Windows tests' bridge) does it through SoundServer.
"""

from __future__ import annotations

import os
import pathlib
import select
import shlex
import signal
import statistics
import subprocess
import threading
import time
from typing import NamedTuple

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPOSITORY / "scripts" / "sound_server.sh"
PIPEWIRE_SCRIPT = REPOSITORY / "scripts" / "pipewire_server.sh"
SINK_TABLE = REPOSITORY / "scripts" / "sound_server_sinks.txt"
INPUT_TABLE = REPOSITORY / "scripts" / "sound_server_sources.txt"
TRIXIE_CHROOT = REPOSITORY / "scripts" / "trixie_chroot.sh"

# Generous bounds for commands that normally take a fraction of a second.
COMMAND_TIMEOUT = 60
# Bytes of one sample in each sample format of the tables.
SAMPLE_BYTES = {"float32le": 4, "s16le": 2, "s24le": 3, "s32le": 4}


class SinkFormat(NamedTuple):
    sample_format: str  # as pacat and pactl name it
    rate: int
    channels: int
    channel_map: str


def read_sink_table(path: pathlib.Path) -> dict[str, SinkFormat]:
    """The sinks the table lists (name, sample format, rate, channels, channel map a
    line; # starts a comment line), in its order."""
    sinks = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        name, sample_format, rate, channels, channel_map = fields
        sinks[name] = SinkFormat(sample_format, int(rate), int(channels), channel_map)
    if not sinks:
        raise ValueError(f"{path} lists no sink")
    return sinks


SINKS = read_sink_table(SINK_TABLE)
DEFAULT_SINK = next(iter(SINKS))  # the first one listed


class InputFormat(NamedTuple):
    format: SinkFormat  # what is written to its fifo, and what it captures
    description: str  # the name clients show for it


def read_input_table(path: pathlib.Path) -> dict[str, InputFormat]:
    """The inputs the table lists: a sink's fields and a description a line."""
    inputs = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if not fields or fields[0].startswith("#"):
            continue
        name, sample_format, rate, channels, channel_map, description = fields
        inputs[name] = InputFormat(SinkFormat(sample_format, int(rate), int(channels), channel_map), description)
    if not inputs:
        raise ValueError(f"{path} lists no input")
    return inputs


INPUTS = read_input_table(INPUT_TABLE)
MICROPHONE = next(iter(INPUTS))  # the first one listed, the default input


class ServerTraits(NamedTuple):
    """How a kind of server differs in what a client can observe."""

    # Sinks keep the integer sample formats they are created with; otherwise every
    # sink is float32.
    integer_sinks: bool
    # The rate the whole graph runs at: a sink at another rate is resampled on the way
    # through. None: every sink runs at its own rate, untouched.
    graph_rate: int | None
    # Under load the server may itself put short runs of silence into what a sink plays
    # (a graph cycle that missed its deadline; on PipeWire 0.3.65 and 1.4.2 mostly 64
    # to 256 frames, seen up to 1280); every client of the sink's monitor gets the same.
    silence_gaps: bool
    # Under load the graph may also drop a short run of frames of what a player sent (a
    # cycle that a player's or a recording's node missed): no silence in its place, the
    # frames are just not there, for every client of the monitor or for one recording
    # alone. On PipeWire 0.3.65 and 1.4.2 runs of 128 to 512 frames, several in a few
    # seconds on a busy machine; parec recording alongside misses the same frames.
    frame_drops: bool
    # The process clients connect to, and the process mixing the audio if it is
    # another one (whose death leaves the first alive but refusing clients).
    client_process: str
    graph_process: str | None
    # The sink that takes the last one's place when every other sink has gone (None:
    # there is then no sink). pipewire-pulse loads module-always-sink by default, which
    # then adds a null sink "auto_null" and makes it the default; recordings of the
    # monitor that went move to its monitor and go on.
    always_sink: str | None
    # The input's pipe source captures on the graph's clock, silence while nothing is
    # written. Otherwise (PulseAudio) it delivers what is written at once, and nothing
    # while nothing is written.
    clocked_inputs: bool


PULSEAUDIO = ServerTraits(integer_sinks=True, graph_rate=None, silence_gaps=False, frame_drops=False,
                          client_process="pulseaudio", graph_process=None, always_sink=None,
                          clocked_inputs=False)
# PipeWire 0.3.65's pipewire-pulse makes every null sink float32; 1.4 keeps the format.
PIPEWIRE_0_3 = ServerTraits(integer_sinks=False, graph_rate=48000, silence_gaps=True, frame_drops=True,
                            client_process="pipewire-pulse", graph_process="pipewire",
                            always_sink="auto_null", clocked_inputs=True)
PIPEWIRE_1_4 = PIPEWIRE_0_3._replace(integer_sinks=True)

# pulseaudio and pipewire are the host's (Debian 12: PulseAudio 16.1, PipeWire 0.3.65);
# pipewire-trixie is Debian 13's PipeWire 1.4, run inside the chroot of
# scripts/trixie_chroot.sh (which must have been set up), its socket in the host's /tmp.
KINDS = {
    "pulseaudio": PULSEAUDIO,
    "pipewire": PIPEWIRE_0_3,
    "pipewire-trixie": PIPEWIRE_1_4,
}


class SoundServerError(RuntimeError):
    pass


def listed_formats(listing: str) -> dict[str, tuple[str, int, int]]:
    """(sample format, rate, channels) of each sink or source by name, from what
    `pactl list short sinks` (or `sources`) shows, e.g. "float32le 2ch 48000Hz"."""
    formats = {}
    for line in listing.splitlines():
        fields = line.split("\t")
        if len(fields) >= 4:
            sample_format, channels, rate = fields[3].split()
            formats[fields[1]] = (sample_format, int(rate.removesuffix("Hz")), int(channels.removesuffix("ch")))
    return formats


def sinks_offered(listing: str) -> dict[str, SinkFormat]:
    """Each sink of SINKS with its format as `pactl list short sinks` shows it."""
    sinks = {name: SinkFormat(*fmt, SINKS[name].channel_map)
             for name, fmt in listed_formats(listing).items() if name in SINKS}
    missing = SINKS.keys() - sinks.keys()
    if missing:
        raise SoundServerError(f"the server has no sink {', '.join(sorted(missing))}")
    return sinks


def shell_assignments(output: str) -> dict[str, str]:
    """The NAME=value lines of what the server scripts print, values unquoted as the
    shell would (the scripts quote them for eval)."""
    values = {}
    for line in output.splitlines():
        name, equals, quoted = line.partition("=")
        if not (equals and name.isidentifier()):
            continue
        try:
            words = shlex.split(quoted)
        except ValueError:  # not an assignment after all
            continue
        values[name] = words[0] if words else ""
    return values


class SoundServer:
    """One server in its own directory, with its own socket."""

    def __init__(self, directory: os.PathLike | str, kind: str = "pulseaudio"):
        if kind not in KINDS:
            raise ValueError(f"unknown sound server {kind!r}; known: {', '.join(KINDS)}")
        self.directory = pathlib.Path(directory)
        self.kind = kind
        self.traits = KINDS[kind]
        self.pulse_server: str | None = None
        self.pid: int | None = None  # the process clients connect to
        self.pids: dict[str, int] = {}
        self._plays = 0
        self._sinks: dict[str, SinkFormat] | None = None

    def start(self) -> SoundServer:
        result = self._script("start")
        if result.returncode != 0:
            raise SoundServerError(f"{self._script_path} start failed:\n{result.stdout}{result.stderr}")
        values = shell_assignments(result.stdout)
        try:
            self.pulse_server = values["PULSE_SERVER"]
            self.pid = int(values["PID"])
            self.pids = {self.traits.client_process: self.pid}
            if self.traits.graph_process is not None:
                self.pids.update({
                    self.traits.graph_process: int(values["PIPEWIRE_PID"]),
                    "wireplumber": int(values["WIREPLUMBER_PID"]),
                    "dbus-daemon": int(values["DBUS_PID"]),
                })
        except (KeyError, ValueError) as missing:
            self._script("stop")
            raise SoundServerError(f"unexpected output of {self._script_path} start:\n{result.stdout}") from missing
        return self

    @property
    def server_pids(self) -> dict[str, int]:
        """The processes doing the server's work (for their CPU time), by name."""
        return {name: pid for name, pid in self.pids.items() if name != "dbus-daemon"}

    @property
    def env(self) -> dict[str, str]:
        """The current environment with PULSE_SERVER pointing at this server (and, for
        PipeWire, PIPEWIRE_RUNTIME_DIR at its own socket's directory)."""
        if self.kind == "pulseaudio":
            return {**os.environ, "PULSE_SERVER": self._address()}
        return {**os.environ, "PULSE_SERVER": self._address(), "PIPEWIRE_RUNTIME_DIR": str(self.directory / "run")}

    def pactl(self, *arguments: str) -> str:
        """Runs pactl against this server and returns what it printed."""
        result = subprocess.run(
            ["pactl", *arguments], env=self.env, capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT,
        )
        if result.returncode != 0:
            raise SoundServerError(f"pactl {' '.join(arguments)} failed: {result.stderr}")
        return result.stdout

    def describe(self) -> str:
        """The server's name and version as it tells its clients, e.g.
        "pulseaudio 16.1" or "PulseAudio (on PipeWire 0.3.65) 15.0.0"."""
        info = dict(line.split(": ", 1) for line in self.pactl("info").splitlines() if ": " in line)
        return f"{info.get('Server Name', '?')} {info.get('Server Version', '?')}"

    @property
    def sinks(self) -> dict[str, SinkFormat]:
        """Each sink of SINKS with the format the server actually gave it."""
        if self._sinks is None:
            self._sinks = sinks_offered(self.pactl("list", "short", "sinks"))
        return self._sinks

    def set_default_sink(self, sink: str) -> None:
        self.pactl("set-default-sink", sink)

    def play(self, data: bytes | os.PathLike | str, sink: str = DEFAULT_SINK, *,
             sample_format: str | None = None, rate: int | None = None,
             channels: int | None = None, channel_map: str | None = None,
             wait: bool = True, latency_msec: int = 200) -> subprocess.Popen:
        """Plays raw samples (bytes, or a file of them) into `sink` with pacat.

        The samples are taken to be in the sink's own format (as the server reports
        it) unless told otherwise. With wait=True, returns once everything has been
        played (raises if pacat fails); with wait=False, returns the running pacat at once.
        The server keeps `latency_msec` of the samples buffered ahead: far more than
        PipeWire's 21 ms cycle, so that a player held up on a busy machine does not run
        dry and leave silence in the middle.
        """
        if isinstance(data, (bytes, bytearray, memoryview)):
            self._plays += 1
            path = self.directory / f"play-{self._plays}.raw"
            path.write_bytes(data)
        else:
            path = pathlib.Path(data)
        command = self.player_command(path, sink, sample_format=sample_format, rate=rate, channels=channels,
                                      channel_map=channel_map, latency_msec=latency_msec)
        player = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if wait:
            output, _ = player.communicate(timeout=COMMAND_TIMEOUT)
            if player.returncode != 0:
                raise SoundServerError(f"pacat failed: {output}")
        return player

    def player_command(self, path: os.PathLike | str, sink: str = DEFAULT_SINK, *,
                       sample_format: str | None = None, rate: int | None = None,
                       channels: int | None = None, channel_map: str | None = None,
                       latency_msec: int = 200) -> list[str]:
        """The pacat command that `play` runs to play the file `path` (for a process
        that runs it itself, with this server's `env`)."""
        own = self.sinks[sink]
        command = [
            "pacat", "--playback", "--raw", f"--latency-msec={latency_msec}", f"--device={sink}",
            f"--format={sample_format or own.sample_format}",
            f"--rate={rate or own.rate}",
            f"--channels={channels or own.channels}",
        ]
        if channel_map is None and channels in (None, own.channels):
            channel_map = own.channel_map  # so that no channel is moved on the way
        if channel_map is not None:
            command.append(f"--channel-map={channel_map}")
        command.append(str(path))
        return command

    def native_player_command(self, path: os.PathLike | str, sink: str = DEFAULT_SINK, *,
                              program: os.PathLike | str = "pw-cat") -> list[str]:
        """A pw-cat command that plays the raw samples of the file `path`, in `sink`'s
        own format, through PipeWire's own interface rather than the PulseAudio
        protocol (only on a PipeWire server; run it with this server's `env`): its sink
        input names no process, its client does. pw-cat reads raw samples from its
        standard input only, so a shell opens the file and then becomes pw-cat (or
        `program`, e.g. a copy of it under a name of its own)."""
        if self.kind == "pulseaudio":
            raise SoundServerError("pw-cat plays only on a PipeWire server")
        own = self.sinks[sink]
        formats = {"float32le": "f32", "s16le": "s16", "s32le": "s32"}
        command = [str(program), "--playback", f"--target={sink}", f"--format={formats[own.sample_format]}",
                   f"--rate={own.rate}", f"--channels={own.channels}", "-"]
        return ["sh", "-c", f'exec {subprocess.list2cmdline(command)} < "$0"', str(path)]

    def record_monitor(self, sink: str, path: os.PathLike | str) -> subprocess.Popen:
        """Starts parec on `sink`'s monitor, in the sink's own format, writing the raw
        samples to `path`; returns once it is recording. Stop it with terminate()."""
        return self._parec(f"{sink}.monitor", self.sinks[sink], path)

    def record_input(self, name: str, path: os.PathLike | str) -> subprocess.Popen:
        """Starts parec on the input `name`, as record_monitor does on a monitor."""
        return self._parec(name, INPUTS[name].format, path)

    def _parec(self, source: str, own: SinkFormat, path: os.PathLike | str) -> subprocess.Popen:
        output = open(path, "wb")
        recorder = subprocess.Popen(
            ["parec", "--raw", "--latency-msec=20", f"--device={source}",
             f"--format={own.sample_format}", f"--rate={own.rate}", f"--channels={own.channels}",
             f"--channel-map={own.channel_map}"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.PIPE, text=True)
        output.close()
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while os.path.getsize(path) == 0:
            if recorder.poll() is not None:
                raise SoundServerError(f"parec failed: {recorder.stderr.read()}")
            if time.monotonic() > deadline:
                recorder.kill()
                raise SoundServerError("parec recorded nothing")
            time.sleep(0.01)
        return recorder

    def sink_clock(self, sink: str = DEFAULT_SINK) -> SinkClock:
        """How fast `sink` plays against the monotonic clock, measured while the
        block runs; use it as a context manager."""
        own = self.sinks[sink]
        return SinkClock(["parec", "--raw", "--latency-msec=10", f"--device={sink}.monitor",
                          f"--format={own.sample_format}", f"--rate={own.rate}", f"--channels={own.channels}"],
                         self.env, own.rate, own.channels * SAMPLE_BYTES[own.sample_format])

    def microphone(self, name: str = MICROPHONE) -> MicrophoneFeed:
        """The input `name`, fed by a MicrophoneFeed; use it as a context manager."""
        return MicrophoneFeed(self.directory / f"{name}.fifo", INPUTS[name].format,
                              silence_between=not self.traits.clocked_inputs)

    def is_running(self, process: str | None = None) -> bool:
        """Whether the process clients connect to (or the named one) is alive."""
        pid = self.pid if process is None else self.pids.get(process)
        if pid is None:
            return False
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
        except FileNotFoundError:
            return False
        return "\nState:\tZ" not in status

    def kill(self, process: str | None = None) -> None:
        """SIGKILLs the process clients connect to (or the named one of self.pids),
        then waits until it has exited (its sockets are closed)."""
        pid = self.pid if process is None else self.pids[process]
        if pid is None:
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while self.is_running(process):
            if time.monotonic() > deadline:
                raise SoundServerError(f"PID {pid} survived SIGKILL")
            time.sleep(0.005)

    def stop(self) -> None:
        """Stops the server (SIGTERM, waiting for it) and whatever it started."""
        if self.pid is None:
            return
        result = self._script("stop")
        self.pid = None
        self.pids = {}
        if result.returncode != 0:
            raise SoundServerError(f"{self._script_path} stop failed:\n{result.stdout}{result.stderr}")

    def __enter__(self) -> SoundServer:
        return self.start()

    def __exit__(self, *exception) -> None:
        self.stop()

    def _address(self) -> str:
        if self.pulse_server is None:
            raise SoundServerError("the server has not been started")
        return self.pulse_server

    @property
    def _script_path(self) -> pathlib.Path:
        return SCRIPT if self.kind == "pulseaudio" else PIPEWIRE_SCRIPT

    def _script(self, action: str) -> subprocess.CompletedProcess:
        command = ["bash", str(self._script_path), action, str(self.directory)]
        env = None
        if self.kind == "pipewire-trixie" and action == "start":
            # The directory is bound into the chroot at the same path, so that the socket
            # is the same file on both sides. Stopping is by PID, which works as well from
            # outside the chroot.
            self.directory.mkdir(parents=True, exist_ok=True)
            binds = [str(self.directory.resolve()), *filter(None, [os.environ.get("TRIXIE_CHROOT_BINDS")])]
            env = {**os.environ, "TRIXIE_CHROOT_BINDS": ":".join(binds)}
            command = [str(TRIXIE_CHROOT), "exec", *command]
        return subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=COMMAND_TIMEOUT, env=env)


class SinkClock:
    """Runs a recorder of a sink's monitor (parec) while it is entered and notes how
    many frames have come by when: a sink renders on its own clock, which need not be
    the machine's (PulseAudio's null sinks run a few hundred ppm fast while streams
    play into them)."""

    def __init__(self, command: list[str], env: dict[str, str], rate: int, frame_bytes: int):
        self._command, self._env, self._rate, self._frame_bytes = command, env, rate, frame_bytes
        self._arrivals: list[tuple[float, int]] = []
        self._recorder: subprocess.Popen | None = None
        self._reader = threading.Thread(target=self._read, name="sink clock", daemon=True)

    def _read(self) -> None:
        assert self._recorder is not None and self._recorder.stdout is not None
        total = 0
        while chunk := self._recorder.stdout.read1(1 << 16):
            total += len(chunk)
            self._arrivals.append((time.monotonic(), total // self._frame_bytes))

    def __enter__(self) -> SinkClock:
        self._recorder = subprocess.Popen(self._command, env=self._env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._reader.start()
        return self

    def __exit__(self, *exception: object) -> None:
        assert self._recorder is not None
        self._recorder.terminate()
        self._recorder.wait(timeout=COMMAND_TIMEOUT)
        self._reader.join(timeout=COMMAND_TIMEOUT)
        assert self._recorder.stdout is not None
        self._recorder.stdout.close()

    def ppm(self, settle: float = 2.0) -> float:
        """How much faster (positive) than the monotonic clock the sink played, in
        parts per million: a least-squares line through the frames against their
        arrival, from `settle` seconds after the first came."""
        assert self._arrivals, "the sink's monitor delivered nothing"
        first = self._arrivals[0][0] + settle
        kept = [(at, frames) for at, frames in self._arrivals if at >= first]
        assert len(kept) > 100, "too short to tell the sink's clock"
        frames_per_second = statistics.linear_regression([at for at, _ in kept], [frames for _, frames in kept]).slope
        return float((frames_per_second / self._rate - 1) * 1e6)


class FeedClosed(Exception):
    """The feed was closed while a write waited for the input to take it."""


class MicrophoneFeed:
    """The one writer of an input's fifo while it is open (writes of several writers
    could interleave). `feed(data)` writes raw samples in the input's format, followed
    by FEED_TAIL_SECONDS of silence, so that a clocked input captures the whole of
    `data` (see scripts/pipewire_server.sh). Where the input has no clock of its own
    (PulseAudio), silence is written in real time between feeds, so that the input
    delivers as a microphone would; `data` itself is written at once."""

    FEED_TAIL_SECONDS = 0.1
    SILENCE_STEP = 0.01  # seconds between two writes of silence
    CLOCKED_AHEAD = 0.05  # seconds feed_in_real_time keeps written ahead of a clocked input

    def __init__(self, fifo: pathlib.Path, fmt: SinkFormat, silence_between: bool):
        self.fifo = fifo
        self.format = fmt
        self._silence_between = silence_between
        self._frame_bytes = fmt.channels * SAMPLE_BYTES[fmt.sample_format]
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._fd: int | None = None
        self._thread: threading.Thread | None = None

    def __enter__(self) -> MicrophoneFeed:
        # The server holds the fifo open for reading, so this does not block. Writes do
        # not block either: one that an input which reads nothing any more (nothing
        # records it) does not take gives up once the feed is closed.
        self._fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        if self._silence_between:
            self._thread = threading.Thread(target=self._write_silence, name="microphone silence", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, *exception) -> None:
        self._stopping.set()
        if self._thread is not None:
            self._thread.join()
        with self._lock:  # once a feed under way has given up
            if self._fd is not None:
                os.close(self._fd)
                self._fd = None

    def feed(self, data: bytes) -> None:
        """Writes `data` and the tail of silence; returns once the input has taken it
        all in (on a clocked input, about as long as it lasts), or the feed is closed."""
        tail = bytes(round(self.FEED_TAIL_SECONDS * self.format.rate) * self._frame_bytes)
        with self._lock:
            try:
                self._write(bytes(data) + tail)
            except FeedClosed:
                pass

    def feed_in_real_time(self, data: bytes, speed: float = 1.0) -> float:
        """Writes `data` as a microphone would capture it, in pieces of SILENCE_STEP,
        each when its first frame is due (in place of the silence written between
        feeds), `speed` times the input's rate a second (on an input without a clock
        of its own: a microphone whose clock runs that much faster than the machine's);
        returns the time.monotonic() at which frame 0 of `data` was due, once
        all of it has been written (or the feed is closed). A clocked input takes what
        is written at its own pace: there the feed keeps CLOCKED_AHEAD seconds written
        ahead, so that a writer held up for a moment does not leave the input without
        (silence in the middle). A writer held up for longer writes what was due at once."""
        frame_bytes = self._frame_bytes
        frames = len(data) // frame_bytes
        step = round(self.SILENCE_STEP * self.format.rate)
        ahead = 0 if self._silence_between else round(self.CLOCKED_AHEAD * self.format.rate)
        assert speed == 1.0 or self._silence_between, "a clocked input takes what it is fed at its own pace"
        with self._lock:
            due = time.monotonic()
            try:
                for start in range(0, frames, step):
                    delay = due + (start - ahead) / (self.format.rate * speed) - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    self._write(data[start * frame_bytes:(start + step) * frame_bytes])
            except FeedClosed:
                pass
        return due

    def _write(self, data: bytes) -> None:
        assert self._fd is not None, "the feed is not open"
        view = memoryview(data)
        while view:
            if self._stopping.is_set():
                raise FeedClosed
            try:
                view = view[os.write(self._fd, view):]
            except BlockingIOError:  # the fifo is full: until the input takes some
                select.select([], [self._fd], [], 0.05)

    def _write_silence(self) -> None:
        written_until = time.monotonic()
        while not self._stopping.wait(self.SILENCE_STEP):
            with self._lock:
                now = time.monotonic()
                # What a stalled thread missed is not made up all at once: at most a step's worth more.
                frames = round(min(now - written_until, 2 * self.SILENCE_STEP) * self.format.rate)
                written_until = now
                try:
                    self._write(bytes(frames * self._frame_bytes))
                except BrokenPipeError:  # the input went away (its module unloaded, its server killed)
                    return
                except FeedClosed:
                    return
