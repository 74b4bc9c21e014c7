"""Command line: record the system audio mix, a chosen device or one application into
an audio file, and list the devices.

    python -m kelvane record OUT|- [--seconds N] [--samplerate HZ] [--channels 1|N]
                                   [--format NAME] [--subtype NAME]
                                   [--device ID_OR_NAME] [--application PID_OR_NAME]
                                   [--reconnect-timeout S] [--microphone [ID_OR_NAME] [--mix]]
    python -m kelvane devices

A 16-bit `.wav` in the device's format is written by the native capture session
itself (RF64 past 4 GiB), which also measures the levels for a meter that shows the
recorded time and peak/RMS in dBFS (and, while a recorded application plays nothing,
that it waits for its sound): no Python runs per captured block. Every other file
(`.flac`, `.ogg`, `.opus`, `.mp3`, `.raw`, a named format, or any conversion) is the
file of a kelvane.Stream, written with soundfile. With `--seconds` a file holds exactly
that much audio. `-` writes raw samples to the standard output, 16-bit little-endian
unless `--subtype` says otherwise, flushed block by block, with the meter and the
summary on the standard error; a reader that closes the pipe ends the recording.
Ctrl-C (or SIGTERM) stops the recording, and what was captured until then is written
and the file completed. A sound server or device that goes away and comes back within
`--reconnect-timeout` seconds is reopened (the lost time is silence); otherwise the
recording ends, its file complete up to there, with the reason on the standard error
and status 1. A device or application that names nothing, or several, ends the command
with status 2 and the candidates, before anything is recorded. `--microphone` records
both sides of a call on one timeline: the system side's channels, then the
microphone's (the default input, or the one named), or with `--mix` both added into
one track.
"""

import argparse
import contextlib
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator
from types import FrameType
from typing import TYPE_CHECKING, TextIO

if TYPE_CHECKING:
    from kelvane import Stream
    from kelvane._kelvane_sources import CallSession, CaptureSession
    from kelvane.audio_file import FileFormat, RawPipeWriter
    from kelvane.sources import Source

METER_FLOOR_DB = -60.0
METER_WIDTH = 30
CALL_METER_WIDTH = 16  # each side's bar on the line of a call
TTY_INTERVAL = 0.1  # seconds between meter updates on a terminal
PLAIN_INTERVAL = 1.0  # seconds between meter lines when they go to a file or pipe
MIN_SLEEP = 0.005  # seconds: the shortest wait for what a recording still lacks
# How long a sound server or device that went away may take to come back: a server
# restarted by hand or by a crash (systemd restarts PipeWire at once, a user's
# `pulseaudio -k` is back in a second or two) or a headset re-plugged (a USB device
# enumerates again within a few seconds).
RECONNECT_TIMEOUT = 10.0

# The output that stands for the standard output. It takes raw samples, 16-bit
# little-endian unless --subtype says otherwise: what parec writes and what speech
# recognisers and `sox -t raw` readers expect first (and half the bytes of float32).
STANDARD_OUTPUT = "-"

NO_SERVER_HINT = (
    "is a sound server (PulseAudio or PipeWire) running? `pactl info` should answer; "
    "./scripts/record.sh starts a private one"
)


def dbfs(magnitude: float) -> float:
    return 20.0 * math.log10(magnitude) if magnitude > 0 else -math.inf


def level_bar(peak: float, rms: float, width: int) -> str:
    """'#' up to the RMS level, '|' at the peak, on a dBFS scale from METER_FLOOR_DB."""

    def position(level: float) -> int:
        fraction = (max(dbfs(level), METER_FLOOR_DB) - METER_FLOOR_DB) / -METER_FLOOR_DB
        return min(round(fraction * width), width)

    bar = ["#"] * position(rms) + ["-"] * (width - position(rms))
    if peak > 0:
        bar[max(position(peak) - 1, 0)] = "|"
    return "[" + "".join(bar) + "]"


def meter_line(elapsed: float, peak: float, rms: float, waiting: bool = False) -> str:
    """Elapsed time and a level bar; then, when `waiting`, that the recorded
    application plays nothing yet."""
    line = f"{elapsed:7.1f} s {level_bar(peak, rms, METER_WIDTH)} peak {dbfs(peak):6.1f} dBFS  rms {dbfs(rms):6.1f} dBFS"
    return line + "  waiting for the application's sound" if waiting else line


def call_meter_line(elapsed: float, system: tuple[float, float], microphone: tuple[float, float]) -> str:
    """Elapsed time and a bar with the RMS level for each side of a call: a microphone
    that stays at the floor is seen at once."""
    sides = (f"{name} {level_bar(peak, rms, CALL_METER_WIDTH)} {dbfs(rms):6.1f} dBFS"
             for name, (peak, rms) in (("system", system), ("microphone", microphone)))
    return f"{elapsed:7.1f} s  " + "  ".join(sides)


def hint_for(message: str) -> str | None:
    """What the user may do about a failure; None when its message says it already (the
    capture session's own messages do)."""
    if message.startswith("Failed to open output file") or message.startswith("Failed to write output file"):
        return "check that the directory exists and is writable"
    if message.startswith("Failed to"):  # listing the devices failed
        return NO_SERVER_HINT
    return None


def fail(message: str) -> int:
    hint = hint_for(message)
    print(f"kelvane: {message}" + ("" if hint is None else f" ({hint})"), file=sys.stderr)
    return 1


def stop_on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def show_meter(line: str, on_tty: bool, report: TextIO) -> None:
    if on_tty:
        # Erased to the end: a line may be shorter than the one before.
        print("\r" + line + "\x1b[K", end="", flush=True, file=report)
    else:
        print(line, flush=True, file=report)


def print_summary(rate: int, channels: int, frames: int, described: str, where: str, report: TextIO) -> None:
    print(f"duration     {frames / rate if rate else 0.0:.2f} s", file=report)
    print(f"sample rate  {rate} Hz", file=report)
    print(f"channels     {channels}", file=report)
    print(f"frames       {frames}", file=report)
    print(f"format       {described}", file=report)
    print(f"path         {where}", file=report)


def print_file_summary(path: str, chosen: "FileFormat", samplerate: int, channels: int) -> None:
    """The summary of the file as soundfile reads it back; a raw file, which does not
    say its format, is read at the rate and channel count it was written with."""
    from kelvane.audio_file import RAW_ENDIAN, soundfile_module, soundfile_path

    soundfile = soundfile_module()
    if chosen.format == "RAW":
        opened = soundfile.SoundFile(soundfile_path(path), samplerate=samplerate, channels=channels,
                                     subtype=chosen.subtype, format="RAW", endian=RAW_ENDIAN)
    else:
        opened = soundfile.SoundFile(soundfile_path(path))
    with opened:
        # A name that is not in the file system's encoding is shown as a terminal would.
        print_summary(opened.samplerate, opened.channels, opened.frames, f"{opened.format}/{opened.subtype}",
                      os.fsencode(os.path.abspath(path)).decode(errors="replace"), sys.stdout)


@contextlib.contextmanager
def until_interrupted(on_tty: bool, report: TextIO) -> Iterator[None]:
    """Runs the body until it ends or Ctrl-C stops it; then ignores further Ctrl-C and
    ends the meter's line on a terminal."""
    try:
        yield
    except KeyboardInterrupt:
        pass
    finally:
        # A second Ctrl-C must not cut the file's completion short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if on_tty:
            print(file=report)


class StreamCopy:
    """Reads a stream on a thread of its own, up to `frames` frames or to its end, and
    writes each block to the pipe. The main thread shows the meter and takes Ctrl-C
    meanwhile, so a signal never lands in the middle of a block, and what the stream
    still holds when it is closed is read too."""

    def __init__(self, stream: "Stream", frames: int | None, pipe: "RawPipeWriter") -> None:
        self.frames = 0  # written to the pipe
        self.pipe_closed = False  # the reader of the pipe went away
        self.error: Exception | None = None
        self._stream = stream
        self._frames = frames
        self._pipe = pipe
        self._thread = threading.Thread(target=self._copy, name="kelvane stream copy", daemon=True)
        self._thread.start()

    def _copy(self) -> None:
        from kelvane.errors import CaptureError

        try:
            for block in self._stream:
                if self._frames is not None:
                    block = block[:self._frames - self.frames]
                self._pipe.write(block)
                self.frames += len(block)
                if self.frames == self._frames:
                    return
        except BrokenPipeError:
            self.pipe_closed = True
        except CaptureError:  # the session tells it
            pass
        except Exception as error:  # a write refused: reported once the stream is closed
            self.error = error

    def ended(self) -> bool:
        return not self._thread.is_alive()

    def wait(self) -> None:
        self._thread.join()


def seconds_left(session: "CaptureSession | CallSession", seconds: float | None) -> float:
    """What a recording of `seconds` (None: no end) still lacks."""
    return math.inf if seconds is None else seconds - session.frames_captured / session.samplerate


def show_meter_until_done(session: "CaptureSession | CallSession", done: Callable[[], bool], left: Callable[[], float],
                          application: bool, on_tty: bool, report: TextIO) -> None:
    """Shows the meter (the recorded time, and the levels the session measured since the
    last look) until `done()`, the session's end or Ctrl-C; `left()` is how many
    seconds the recording lacks (math.inf: no end). A call's line shows each side."""
    from kelvane._kelvane_sources import CallSession

    interval = TTY_INTERVAL if on_tty else PLAIN_INTERVAL
    shown_at = time.monotonic()
    with until_interrupted(on_tty, report):
        while True:
            ended = done() or session.state in ("stopped", "failed")
            if not ended:
                # The session is looked at more often than the meter is shown, so that
                # its end is noticed at once.
                time.sleep(max(MIN_SLEEP, min(TTY_INTERVAL, left())))
            if ended or time.monotonic() - shown_at >= interval - MIN_SLEEP:
                shown_at = time.monotonic()
                elapsed = session.frames_captured / session.samplerate
                if isinstance(session, CallSession):
                    line = call_meter_line(elapsed, *session.side_levels())
                else:
                    waiting = application and session.application_streams() == 0
                    line = meter_line(elapsed, *session.levels(), waiting)
                show_meter(line, on_tty, report)
            if ended:
                break


def record_through_stream(
    path: str, chosen: "FileFormat", seconds: float | None, samplerate: int | None, channels: int | None,
    device: str | None, application: int | str | None, reconnect_timeout: float,
    microphone: bool | str | None, mix: bool,
) -> int:
    """Records through a Stream: into its file (written with soundfile), or, for `-`,
    raw samples to the standard output."""
    from kelvane import Stream
    from kelvane.audio_file import RawPipeWriter
    from kelvane.errors import CaptureError

    signal.signal(signal.SIGTERM, stop_on_sigterm)
    to_pipe = path == STANDARD_OUTPUT
    # The standard output of `-` takes the samples alone.
    report = sys.stderr if to_pipe else sys.stdout
    on_tty = report.isatty()
    stream = Stream(samplerate=samplerate, channels=channels, path=None if to_pipe else path,
                    format=None if to_pipe else chosen.format, subtype=None if to_pipe else chosen.subtype,
                    device=device, application=application, reconnect_timeout=reconnect_timeout,
                    microphone=microphone, mix=mix)
    if seconds is not None:
        stream._end_file_after(seconds)
    if not to_pipe:
        stream._without_consumer()
    try:
        stream.start()
        # Made once the device's format is known, which the subtype may not hold.
        pipe = RawPipeWriter(sys.stdout.buffer, stream.samplerate, stream.channels, chosen.subtype) if to_pipe else None
    except RuntimeError as error:  # CaptureError among them
        stream.close()
        return fail(str(error))
    except (ValueError, ImportError) as error:
        stream.close()
        print(f"kelvane: {error}", file=sys.stderr)
        return 1
    frames = None if seconds is None else round(seconds * stream.samplerate)
    copy = None if pipe is None else StreamCopy(stream, frames, pipe)
    session = stream._started_session()

    def done() -> bool:
        if copy is not None:
            return copy.ended()
        return frames is not None and stream._written_frames() >= frames

    show_meter_until_done(session, done, lambda: seconds_left(session, seconds), application is not None,
                          on_tty, report)
    try:
        stream.close()
    except RuntimeError as error:
        return fail(str(error))
    finally:
        if copy is not None:
            copy.wait()  # for what the stream still held
    if copy is not None and copy.error is not None:
        return fail(str(copy.error))
    failure = stream._failure()
    if not to_pipe:
        print_file_summary(path, chosen, stream.samplerate, stream.channels)
    else:
        assert copy is not None
        if copy.pipe_closed:
            # Whatever is still buffered for the gone reader must not fail the exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        if stream.frames_dropped:
            print(f"kelvane: {stream.frames_dropped} device frames were dropped (the reader fell behind)",
                  file=report)
        print_summary(stream.samplerate, stream.channels, copy.frames, f"RAW/{chosen.subtype}",
                      "(standard output)", report)
    return 0 if failure is None else fail(str(failure))


def record(path: str, seconds: float | None, source: "Source | None", reconnect_timeout: float,
           microphone: str | None) -> int:
    """Records the device-format WAV with a capture session of its own, which writes the
    file and measures the levels: the recording needs neither numpy nor soundfile. With
    a microphone (its device id, "" for the default input), both sides of a call."""
    from kelvane._kelvane_sources import CallSession, CaptureSession
    from kelvane.sources import DEFAULT_OUTPUT

    signal.signal(signal.SIGTERM, stop_on_sigterm)
    chosen = source or DEFAULT_OUTPUT
    session: CaptureSession | CallSession
    if microphone is None:
        session = CaptureSession(chosen.kind, chosen.device_id, chosen.process_id, 1.0, reconnect_timeout,
                                 os.fsencode(path), seconds, keep_blocks=False)
    else:
        session = CallSession(chosen.kind, chosen.device_id, chosen.process_id, microphone, 1.0,
                              reconnect_timeout, os.fsencode(path), seconds, keep_blocks=False)
    on_tty = sys.stdout.isatty()
    try:
        session.start()
    except RuntimeError as error:
        return fail(str(error))
    frames = None if seconds is None else round(seconds * session.samplerate)
    show_meter_until_done(session, lambda: frames is not None and session.frames_captured >= frames,
                          lambda: seconds_left(session, seconds), chosen.kind == "application", on_tty, sys.stdout)
    session.stop()
    written = session.frames_captured if frames is None else min(frames, session.frames_captured)
    # Past 4 GiB of samples the file's header is an RF64 one.
    described = "RF64/PCM_16" if written * session.channels * 2 > 0xFFFFFFFF - 36 else "WAV/PCM_16"
    print_summary(session.samplerate, session.channels, written, described,
                  os.fsencode(os.path.abspath(path)).decode(errors="replace"), sys.stdout)
    return 0 if session.state != "failed" else fail(session.message)


def list_devices() -> int:
    """Prints each device a line: id, kind, a * for the default, rate, channels, name."""
    from kelvane import devices

    try:
        listed = devices()
    except RuntimeError as error:
        return fail(str(error))
    if not listed:
        print("kelvane: the system lists no device", file=sys.stderr)
        return 1
    width = max(len(device.id) for device in listed)
    for device in listed:
        default = "*" if device.is_default else " "
        print(f"{device.id:<{width}}  {device.kind:<6}  {default}  {device.samplerate:>6} Hz  "
              f"{device.channels:>2} ch  {device.name}")
    return 0


def application(text: str) -> int | str:
    """A process id when the text is a whole number, else a process name."""
    return int(text) if text.isdecimal() else text


def positive_seconds(text: str) -> float:
    from kelvane.arguments import COMMAND_LINE_MAX_SECONDS, duration

    try:
        return duration(float(text), "--seconds", COMMAND_LINE_MAX_SECONDS, allow_zero=False)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be a positive number of seconds, up to {COMMAND_LINE_MAX_SECONDS:g} (a year), not {text!r}"
        ) from None


def reconnect_seconds(text: str) -> float:
    from kelvane.arguments import RECONNECT_MAX_SECONDS, duration

    try:
        return duration(float(text), "--reconnect-timeout", RECONNECT_MAX_SECONDS)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"must be a number of seconds from 0 to {RECONNECT_MAX_SECONDS:g} (a day), not {text!r}"
        ) from None


def samplerate(text: str) -> int:
    from kelvane.conversion import check_samplerate

    rate = positive_integer(text)
    try:
        check_samplerate(rate)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    return rate


def positive_integer(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a positive whole number, not {text!r}")
    return value


def main(argv: list[str] | None = None) -> int:
    # numpy's OpenBLAS starts a spinning thread per core when numpy is imported (about
    # 1 CPU s on 15 cores); the command line does no linear algebra.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    parser = argparse.ArgumentParser(
        prog="python -m kelvane", description="Record the system audio mix, a chosen device or one application."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    commands.add_parser(
        "devices", help="list the outputs and inputs: id, kind, * for the default, rate, channels, name"
    )
    record_parser = commands.add_parser(
        "record", help="record the system mix (or a chosen device or application) into an audio file"
    )
    record_parser.add_argument(
        "output", metavar="OUT",
        help="the file to write: .wav (16-bit PCM), .flac, .ogg (Vorbis), .opus, .mp3 or .raw; "
             "- writes raw samples (16-bit little-endian unless --subtype says otherwise) to the standard output",
    )
    record_parser.add_argument(
        "--seconds", type=positive_seconds, metavar="N", help="stop after this many seconds (default: on Ctrl-C)"
    )
    record_parser.add_argument(
        "--samplerate", type=samplerate, metavar="HZ",
        help="write at this sample rate (resampled with soxr) instead of the device's",
    )
    record_parser.add_argument(
        "--channels", type=positive_integer, metavar="N",
        help="1 averages the device's channels into mono; the device's own count passes through",
    )
    record_parser.add_argument(
        "--format", metavar="NAME",
        help="the file format instead of the one the suffix names: wav, flac, ogg, opus, mp3 or another of libsndfile's",
    )
    record_parser.add_argument(
        "--subtype", metavar="NAME",
        help="the format's sample encoding, as libsndfile names it (default: PCM_16 for wav, flac and raw)",
    )
    record_parser.add_argument(
        "--device", metavar="ID_OR_NAME",
        help="record this output or input (see `devices`): its id, or a part of exactly one device's name",
    )
    record_parser.add_argument(
        "--application", type=application, metavar="PID_OR_NAME",
        help="record what this process and its children play: a process id, or a running program's name",
    )
    record_parser.add_argument(
        "--reconnect-timeout", type=reconnect_seconds, default=RECONNECT_TIMEOUT, metavar="S",
        help="how long a sound server or device that went away may take to come back before the recording "
             f"ends with status 1 (default: {RECONNECT_TIMEOUT:g}; 0: end at once)",
    )
    record_parser.add_argument(
        "--microphone", nargs="?", const=True, metavar="ID_OR_NAME",
        help="record both sides of a call: the system side's channels, then this input's (default: the "
             "default input), on one timeline",
    )
    record_parser.add_argument(
        "--mix", action="store_true", help="with --microphone: add both sides into one track",
    )
    arguments = parser.parse_args(argv)
    if arguments.command == "devices":
        return list_devices()
    from kelvane.arguments import file_path
    from kelvane.audio_file import file_format, written_natively

    to_pipe = arguments.output == STANDARD_OUTPUT
    try:
        file_path(arguments.output, "OUT")
    except ValueError as error:
        parser.error(str(error))

    try:
        chosen = file_format(arguments.output, arguments.format or ("raw" if to_pipe else None), arguments.subtype)
    except ValueError as error:
        parser.error(str(error))
    except ImportError as error:
        print(f"kelvane: {error}", file=sys.stderr)
        return 1
    if to_pipe and chosen.format != "RAW":
        parser.error(f"the standard output ({STANDARD_OUTPUT}) takes raw samples, not {chosen.format}: "
                     "give --format raw, or no --format")
    if arguments.mix and arguments.microphone is None:
        parser.error("--mix adds the microphone to the system side: give --microphone too")
    from kelvane.sources import choose_microphone, choose_source

    try:
        # Resolved before anything is recorded or created; a Stream resolves them again.
        source = choose_source(arguments.device, arguments.application)
        microphone = choose_microphone(arguments.microphone)
    except ValueError as error:
        parser.error(str(error))
    except RuntimeError as error:  # the devices could not be listed
        return fail(str(error))
    if written_natively(chosen, arguments.samplerate, arguments.channels) and not arguments.mix:
        return record(arguments.output, arguments.seconds, source, arguments.reconnect_timeout, microphone)
    return record_through_stream(arguments.output, chosen, arguments.seconds, arguments.samplerate, arguments.channels,
                                 arguments.device, arguments.application, arguments.reconnect_timeout,
                                 arguments.microphone, arguments.mix)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # before the recording started: nothing to finish
        sys.exit(130)
