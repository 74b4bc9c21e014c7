"""What a user of `Stream`, `record()` and the command line gets when the sound server
or the chosen device goes away while it records. Gone for good: a CaptureError with
its reason (the command line: the message on the standard error and status 1), once
everything captured before the loss has been handed out, and a readable file that
holds it. Back within reconnect_timeout: the recording goes on, what plays then comes
back exact and at its true place on the timeline, and the lost time is reported as a
gap. A server that pauses for a while loses nothing."""

from __future__ import annotations

import math
import pathlib
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable
from typing import NamedTuple

import numpy as np
import pytest

import counter_signal
import kelvane
from helpers import (assert_pattern, assert_played_in_place, assert_witnessed_frames_kept,
                     pause_server_beside_a_witness, play_pattern, read_audio)
from sound_server import DEFAULT_SINK, SINKS, SoundServer

pytestmark = pytest.mark.skipif(sys.platform == "win32",
                                reason="Linux: kills and restarts the sound server, unloads its sinks")

RATE = 48000
PATTERN = RATE // 4  # frames of the counter signal played before the loss
# Short, so that a recording whose source is gone for good ends soon.
RECONNECT_TIMEOUT = 1.0
# How much later than RECONNECT_TIMEOUT after the loss a recording may end: far more
# than noticing a closed connection takes, yet less than the default timeout (10 s), so
# that a front end that does not pass the short one on is caught. A guard against a
# recording that goes on, not a measure of speed.
FAILURE_MARGIN = 5.0
# Generous: only there to end a test that would otherwise hang.
HANG_GUARD = 30.0
BLOCK = 4800  # frames a Stream.read asks for
# The chosen device: the float32 stereo sink, whose monitor gives the pattern back bit
# for bit. While it is recorded, another sink is the default output, so that what is
# recorded is the device chosen, not the default.
CHOSEN = DEFAULT_SINK
ELSEWHERE = next(name for name in SINKS if name != CHOSEN)


def wait_until(condition: Callable[[], bool], what: str) -> float:
    """Waits for `condition()`; returns the time.monotonic() at which it held."""
    deadline = time.monotonic() + HANG_GUARD
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.01)
    return time.monotonic()


class Loss(NamedTuple):
    """What goes away, and what the user is then told."""

    name: str
    source: dict[str, str]  # the arguments of Stream and record() that choose what is recorded
    default_output: str  # the server's default sink meanwhile
    reason: str  # CaptureError.reason
    named: str  # what the message says, in words a user understands
    # Seconds from the loss to the end of a recording whose source stays away; None: only
    # the hang guard (PipeWire 1.4 keeps the stream of an unloaded sink, which then
    # merely stops delivering, so that the loss is noticed as a stall first).
    ends_within: float | None
    make: Callable[[SoundServer], Callable[[], object]]  # makes the loss; returns what undoes it


def kill_server(server: SoundServer) -> Callable[[], object]:
    server.kill()

    def start_again() -> None:
        server.stop()  # what else the server's session runs (PipeWire's graph)
        server.start()

    return start_again


def unload_chosen_sink(server: SoundServer) -> Callable[[], object]:
    """Unloads the chosen sink's module (a headset unplugged); returns what loads it
    again with the same arguments (plugged in again)."""
    index, module, arguments = next(
        line.split("\t")[:3] for line in server.pactl("list", "short", "modules").splitlines()
        if f"\tsink_name={CHOSEN} " in line)
    server.pactl("unload-module", index)
    return lambda: server.pactl("load-module", module, *arguments.split())


SERVER_KILLED = Loss("server_killed", {}, DEFAULT_SINK, "server-lost", "no sound server answers",
                     RECONNECT_TIMEOUT + FAILURE_MARGIN, kill_server)
SINK_UNLOADED = Loss("sink_unloaded", {"device": CHOSEN}, ELSEWHERE, "device-lost", CHOSEN,
                     None, unload_chosen_sink)


class StreamReader:
    """A started stream's consumer on a thread of its own, as an application has it:
    `take(stream)` (next, or a read of a block) until the stream ends or raises, while
    the test does to the server what it does. A stream that does not end fails the
    test instead of hanging it."""

    def __init__(self, stream: kelvane.Stream, take: Callable[[kelvane.Stream], np.ndarray]) -> None:
        self.stream = stream
        self.error: Exception | None = None
        self.ended_at: float | None = None
        self._take = take
        self._blocks: list[np.ndarray] = []
        self._handed_out = 0
        self._thread = threading.Thread(target=self._read, name="stream consumer", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            while len(block := self._take(self.stream)):
                self._blocks.append(block)
        except StopIteration:
            pass
        except Exception as error:
            self.error = error
        self.ended_at = time.monotonic()

    def samples(self) -> np.ndarray:
        """Everything read so far, (frames, channels)."""
        blocks = list(self._blocks)
        return np.concatenate(blocks) if blocks else np.empty((0, 2), np.float32)

    def samples_after(self, seconds: float) -> np.ndarray:
        """Waits `seconds`, then returns what was read since the last call, interleaved."""
        time.sleep(seconds)
        blocks = self._blocks[self._handed_out:]
        self._handed_out += len(blocks)
        return np.concatenate(blocks).reshape(-1) if blocks else np.empty(0, np.float32)

    def wait_for_pattern(self, first: int, count: int) -> None:
        """Until the last frame of the pattern has been read (or the stream has ended)."""
        last = first + count - 1
        wait_until(lambda: self.ended_at is not None
                   or last in counter_signal.numbers_from_float(self.samples()), "the pattern to be read")

    def join(self) -> None:
        """Waits for the stream's end (its failure, or its close)."""
        self._thread.join(HANG_GUARD)
        if self._thread.is_alive():
            self.stream.close()
            self._thread.join(HANG_GUARD)
            pytest.fail(f"the stream neither ended nor raised within {HANG_GUARD:g} s")


class Ended(NamedTuple):
    lost_at: float
    ended_at: float
    message: str  # what the user was told
    audio: np.ndarray | None  # what was handed out; the command line hands out nothing


def file_options(path: pathlib.Path) -> dict[str, str]:
    # A FLAC file in 24 bits: the counter's levels come back exact, whatever the
    # encoder's scale and rounding. A .wav is the session's own 16-bit file.
    return {"subtype": "PCM_24"} if path.suffix == ".flac" else {}


def numbers_in_file(path: pathlib.Path) -> tuple[np.ndarray, int]:
    """The counter's frame numbers in a recording's file as soundfile reads it, and its frames."""
    import soundfile

    subtype = soundfile.info(str(path)).subtype
    samples, rate = read_audio(path, dtype="int32")  # left-aligned in 32 bits
    assert (rate, samples.shape[1]) == (RATE, 2)
    if subtype == "PCM_16":
        return counter_signal.numbers_from_pcm16(samples >> 16), len(samples)
    assert subtype == "PCM_24", subtype
    return counter_signal.numbers_from_pcm24(samples >> 8), len(samples)


def assert_capture_error(error: Exception | None, loss: Loss) -> kelvane.CaptureError:
    assert isinstance(error, kelvane.CaptureError), f"ended with {error!r}, not a CaptureError"
    assert error.reason == loss.reason, str(error)
    return error


def pattern_written(path: pathlib.Path) -> bool:
    """Whether the session's WAV, readable while it grows, holds the whole pattern yet."""
    try:
        numbers, _ = numbers_in_file(path)
    except RuntimeError:  # soundfile's: no such file yet
        return False
    return PATTERN - 1 in numbers


def through_iteration(server: SoundServer, path: pathlib.Path, loss: Loss) -> Ended:
    """A consumer that keeps up, iterating over the blocks as they come."""
    with kelvane.Stream(path=path, reconnect_timeout=RECONNECT_TIMEOUT, **file_options(path), **loss.source) as stream:
        reader = StreamReader(stream, next)
        play_pattern(server, 0, PATTERN)
        reader.wait_for_pattern(0, PATTERN)
        lost_at = time.monotonic()
        loss.make(server)
        reader.join()
    error = assert_capture_error(reader.error, loss)
    assert reader.ended_at is not None
    return Ended(lost_at, reader.ended_at, str(error), reader.samples())


def through_late_reads(server: SoundServer, path: pathlib.Path, loss: Loss) -> Ended:
    """A consumer that reads only once the stream has failed (of a .wav, whose growth
    shows what was captured): it is handed all the same, then told."""
    with kelvane.Stream(path=path, reconnect_timeout=RECONNECT_TIMEOUT, **loss.source) as stream:
        play_pattern(server, 0, PATTERN)
        wait_until(lambda: pattern_written(path), "the pattern in the file")
        lost_at = time.monotonic()
        loss.make(server)
        ended_at = wait_until(lambda: stream.state == "failed", "the stream to fail")
        reader = StreamReader(stream, lambda stream: stream.read(BLOCK))
        reader.join()
    error = assert_capture_error(reader.error, loss)
    return Ended(lost_at, ended_at, str(error), reader.samples())


def through_record(server: SoundServer, path: pathlib.Path, loss: Loss) -> Ended:
    outcome: dict = {}

    def run() -> None:
        try:
            kelvane.record(60, path=path, reconnect_timeout=RECONNECT_TIMEOUT, **file_options(path), **loss.source)
        except Exception as error:
            outcome["error"] = error
        outcome["ended_at"] = time.monotonic()

    recording = threading.Thread(target=run, name="record()", daemon=True)
    recording.start()
    wait_until(lambda: path.exists() or not recording.is_alive(), "the recording's file")
    play_pattern(server, 0, PATTERN)
    wait_until(lambda: pattern_written(path) or not recording.is_alive(), "the pattern in the file")
    lost_at = time.monotonic()
    loss.make(server)
    recording.join(HANG_GUARD)
    assert not recording.is_alive(), f"record() neither returned nor raised within {HANG_GUARD:g} s"
    error = assert_capture_error(outcome.get("error"), loss)
    assert error.samplerate == RATE and error.audio is not None and error.audio.dtype == np.float32
    return Ended(lost_at, outcome["ended_at"], str(error), error.audio)


def through_command_line(server: SoundServer, path: pathlib.Path, loss: Loss) -> Ended:
    options = [f"--{name}={value}" for name, value in {**file_options(path), **loss.source}.items()]
    child = subprocess.Popen(
        [sys.executable, "-m", "kelvane", "record", str(path), f"--reconnect-timeout={RECONNECT_TIMEOUT}", *options],
        env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def meter_peak() -> float:
        """The peak (dBFS) of the next meter line: one a second, its output not being a terminal."""
        while True:
            line = child.stdout.readline()
            assert line, "the command line ended: " + child.stderr.read()
            if "dBFS" in line:
                return float(line.split(" peak ")[1].split()[0])

    try:
        meter_peak()  # it records
        play_pattern(server, 0, PATTERN)
        while meter_peak() == -math.inf:  # until the line that shows the pattern
            pass
        meter_peak()  # a second later: all of the pattern has come
        lost_at = time.monotonic()
        loss.make(server)
        _, errors = child.communicate(timeout=HANG_GUARD)
        ended_at = time.monotonic()
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 1, errors
    told = [line for line in errors.splitlines() if line.startswith("kelvane: ")]
    assert told, errors
    return Ended(lost_at, ended_at, told[-1], None)


FRONT_ENDS = {
    "iteration": through_iteration,
    "late_reads": through_late_reads,
    "record": through_record,
    "command_line": through_command_line,
}


@pytest.mark.parametrize("front_end, name, loss", [
    ("iteration", "out.flac", SERVER_KILLED),
    ("late_reads", "out.wav", SERVER_KILLED),
    ("record", "out.wav", SERVER_KILLED),
    ("command_line", "out.wav", SERVER_KILLED),
    ("command_line", "out.flac", SERVER_KILLED),
    ("late_reads", "out.wav", SINK_UNLOADED),
    ("record", "out.wav", SINK_UNLOADED),
], ids=lambda value: value.name if isinstance(value, Loss) else value)
def test_a_source_gone_for_good_ends_the_recording_with_all_it_captured(own_sound_server, tmp_path, front_end,
                                                                       name, loss):
    own_sound_server.set_default_sink(loss.default_output)
    path = tmp_path / name
    ended = FRONT_ENDS[front_end](own_sound_server, path, loss)

    assert loss.named in ended.message
    print(f"ended {ended.ended_at - ended.lost_at:.2f} s after the loss: {ended.message}")
    if loss.ends_within is not None:
        assert ended.ended_at - ended.lost_at <= loss.ends_within, (
            f"the recording ended {ended.ended_at - ended.lost_at:.1f} s after the loss")
    # The file is complete up to the failure: readable, the pattern in it exactly, and,
    # where the audio was handed out, as long as that.
    numbers, frames = numbers_in_file(path)
    np.testing.assert_array_equal(numbers, np.arange(PATTERN), "the file does not hold the pattern exactly")
    if ended.audio is not None:
        assert_pattern(ended.audio, 0, PATTERN)
        assert frames == len(ended.audio), f"the file holds {frames} frames, {len(ended.audio)} were handed out"


@pytest.mark.parametrize("loss", [SERVER_KILLED, SINK_UNLOADED], ids=["server_started_again", "sink_loaded_again"])
def test_a_source_back_in_time_is_recorded_on_a_true_timeline(own_sound_server, loss):
    own_sound_server.set_default_sink(loss.default_output)
    pattern = RATE // 2
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        with kelvane.Stream(**loss.source) as stream:  # the default reconnect_timeout
            reader = StreamReader(stream, next)
            wait_until(lambda: len(reader.samples()) > 0, "the first block")
            lost_at = time.monotonic()
            bring_back = loss.make(own_sound_server)
            wait_until(lambda: stream.state == "reconnecting", "the stream to notice the loss")
            bring_back()
            wait_until(lambda: stream.state == "running", "the stream to reopen its source")
            # Played once the source delivers again: a sink that PulseAudio has just
            # loaded takes about 2 s to run, and what is played into it meanwhile waits,
            # to be heard (and recorded) that much later.
            wait_until(lambda: stream.gaps, "the source's first block after the loss, after a gap")
            played_at = time.monotonic()
            play_pattern(own_sound_server, 1000, pattern)
            reader.wait_for_pattern(1000, pattern)
        reader.join()
    assert reader.error is None, reader.error
    samples = reader.samples()
    assert_pattern(samples, 1000, pattern)
    # One gap, of silence, from the loss to the source's first block after it (a new
    # sink's monitor may take a while to deliver: lost time too), before the pattern;
    # its length shows in the pattern's place on the timeline.
    assert len(stream.gaps) == 1, stream.gaps
    gap_start, gap_frames = stream.gaps[0]
    pattern_start = np.flatnonzero(np.any(samples != 0, axis=1))[-pattern]
    assert 0 < gap_frames and gap_start + gap_frames <= pattern_start
    assert not samples[gap_start:gap_start + gap_frames].any(), "the gap is not silence"
    print(f"a gap of {gap_frames / RATE:.3f} s; its end was read {played_at - lost_at:.3f} s after the loss")
    assert_played_in_place(samples, stream.start_time, gap_start, played_at)
    said = [str(warning.message) for warning in warned if issubclass(warning.category, RuntimeWarning)]
    assert len(said) == 1 and "gap" in said[0], said


def test_a_server_paused_for_3_s_loses_nothing_a_witness_keeps(own_sound_server, tmp_path):
    # Shorter than the stall that makes a recording reopen its source: the stream is
    # kept, and what the server delivers once it goes on is all there.
    with kelvane.Stream() as stream:
        reader = StreamReader(stream, next)
        received, witnessed = pause_server_beside_a_witness(own_sound_server, tmp_path, reader.samples_after)
        assert stream.state == "running"
    reader.join()
    assert reader.error is None, reader.error
    assert_witnessed_frames_kept(received, witnessed)
    assert stream.gaps == []
