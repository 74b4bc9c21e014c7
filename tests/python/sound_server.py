"""A private PulseAudio server for the tests, run through scripts/sound_server.sh.

    server = SoundServer(tmp_path).start()   # raises SoundServerError if it cannot start
    server.pulse_server                      # "unix:<dir>/native"
    server.env                               # os.environ plus PULSE_SERVER, for subprocesses
    server.play(b"...", sink="sink_s16_2ch_44k")
    server.kill()                            # SIGKILL, e.g. in the middle of a recording
    server.stop()

The sinks and their formats are listed in SINKS; DEFAULT_SINK is the server's default.
"""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import time
from typing import NamedTuple

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = REPOSITORY / "scripts" / "sound_server.sh"

# Generous bounds for commands that normally take a fraction of a second.
COMMAND_TIMEOUT = 60


class SinkFormat(NamedTuple):
    sample_format: str  # as pacat and pactl name it
    rate: int
    channels: int
    channel_map: str


SINKS = {
    "sink_f32_2ch_48k": SinkFormat("float32le", 48000, 2, "front-left,front-right"),
    "sink_s16_2ch_44k": SinkFormat("s16le", 44100, 2, "front-left,front-right"),
    "sink_s32_6ch_48k": SinkFormat("s32le", 48000, 6, "surround-51"),
    "sink_f32_1ch_44k": SinkFormat("float32le", 44100, 1, "mono"),
    "sink_s24_2ch_48k": SinkFormat("s24le", 48000, 2, "front-left,front-right"),
}
DEFAULT_SINK = "sink_f32_2ch_48k"


class SoundServerError(RuntimeError):
    pass


class SoundServer:
    """One server in its own directory, with its own socket."""

    def __init__(self, directory: os.PathLike | str):
        self.directory = pathlib.Path(directory)
        self.pulse_server: str | None = None
        self.pid: int | None = None
        self._plays = 0

    def start(self) -> SoundServer:
        result = self._script("start")
        if result.returncode != 0:
            raise SoundServerError(f"{SCRIPT} start failed:\n{result.stdout}{result.stderr}")
        values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
        try:
            self.pulse_server = values["PULSE_SERVER"]
            self.pid = int(values["PID"])
        except (KeyError, ValueError) as missing:
            raise SoundServerError(f"unexpected output of {SCRIPT} start:\n{result.stdout}") from missing
        return self

    @property
    def env(self) -> dict[str, str]:
        """The current environment with PULSE_SERVER pointing at this server."""
        return {**os.environ, "PULSE_SERVER": self._address()}

    def pactl(self, *arguments: str) -> str:
        """Runs pactl against this server and returns what it printed."""
        result = subprocess.run(
            ["pactl", *arguments], env=self.env, capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT,
        )
        if result.returncode != 0:
            raise SoundServerError(f"pactl {' '.join(arguments)} failed: {result.stderr}")
        return result.stdout

    def set_default_sink(self, sink: str) -> None:
        self.pactl("set-default-sink", sink)

    def play(self, data: bytes | os.PathLike | str, sink: str = DEFAULT_SINK, *,
             sample_format: str | None = None, rate: int | None = None,
             channels: int | None = None, channel_map: str | None = None,
             wait: bool = True, latency_msec: int = 20) -> subprocess.Popen:
        """Plays raw samples (bytes, or a file of them) into `sink` with pacat.

        The samples are taken to be in the sink's own format unless told otherwise.
        With wait=True, returns once everything has been played (raises if pacat
        fails); with wait=False, returns the running pacat at once. A player that falls
        behind its latency (a busy machine) has the server skip what came late: long
        signals that must arrive whole play with more.
        """
        own = SINKS[sink]
        if isinstance(data, (bytes, bytearray, memoryview)):
            self._plays += 1
            path = self.directory / f"play-{self._plays}.raw"
            path.write_bytes(data)
        else:
            path = pathlib.Path(data)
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
        player = subprocess.Popen(command, env=self.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if wait:
            output, _ = player.communicate(timeout=COMMAND_TIMEOUT)
            if player.returncode != 0:
                raise SoundServerError(f"pacat failed: {output}")
        return player

    def is_running(self) -> bool:
        if self.pid is None:
            return False
        try:
            status = pathlib.Path(f"/proc/{self.pid}/status").read_text()
        except FileNotFoundError:
            return False
        return "\nState:\tZ" not in status

    def kill(self) -> None:
        """SIGKILL, then waits until the process has exited (its socket is closed)."""
        if self.pid is None:
            return
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while self.is_running():
            if time.monotonic() > deadline:
                raise SoundServerError(f"PID {self.pid} survived SIGKILL")
            time.sleep(0.005)

    def stop(self) -> None:
        """Stops the server (SIGTERM, waiting for it) and its silence streams."""
        if self.pid is None:
            return
        result = self._script("stop")
        self.pid = None
        if result.returncode != 0:
            raise SoundServerError(f"{SCRIPT} stop failed:\n{result.stdout}{result.stderr}")

    def __enter__(self) -> SoundServer:
        return self.start()

    def __exit__(self, *exception) -> None:
        self.stop()

    def _address(self) -> str:
        if self.pulse_server is None:
            raise SoundServerError("the server has not been started")
        return self.pulse_server

    def _script(self, action: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            ["bash", str(SCRIPT), action, str(self.directory)], capture_output=True, text=True,
            stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT,
        )
