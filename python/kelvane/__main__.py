"""Command line: record the system audio mix, a chosen device or one application into
an audio file, and list the devices.

    python -m kelvane record OUT [--seconds N] [--samplerate HZ] [--channels 1|N]
                                 [--format NAME] [--subtype NAME]
                                 [--device ID_OR_NAME] [--application PID_OR_NAME]
    python -m kelvane devices

A 16-bit `.wav` in the device's format is written by the native recorder; the callback
here only measures the level for a meter that shows elapsed time and peak/RMS in
dBFS (and, while a recorded application plays nothing, that it waits for its
sound). Every other file (`.flac`, `.ogg`, `.opus`, `.mp3`, a named format, or any
conversion) comes through a kelvane.Stream and is written with soundfile, exactly
the asked length. Ctrl-C (or SIGTERM) stops the recording and the file is completed.
A device or application that names nothing, or several, ends the command with status
2 and the candidates, before anything is recorded.
"""

import argparse
import contextlib
import math
import os
import signal
import sys
import threading
import time
from collections.abc import Iterator
from types import FrameType
from typing import TYPE_CHECKING, cast

if TYPE_CHECKING:
    from kelvane import Stream
    from kelvane._kelvane_sources import SourceRecorder
    from kelvane.audio_file import AudioFileWriter, FileFormat
    from kelvane.sources import Source

try:
    import numpy
except ImportError:  # the meter falls back to the stdlib
    numpy = None  # type: ignore[assignment]

METER_FLOOR_DB = -60.0
METER_WIDTH = 30
TTY_INTERVAL = 0.1  # seconds between meter updates on a terminal
PLAIN_INTERVAL = 1.0  # seconds between meter lines when stdout is a file or pipe

NO_SERVER_HINT = (
    "is a sound server (PulseAudio or PipeWire) running? `pactl info` should answer; "
    "./scripts/record.sh starts a private one"
)


def block_levels(block: bytes) -> tuple[float, float, int]:
    """Peak magnitude, sum of squares and sample count of a block of float32 samples."""
    if numpy is not None:
        samples = numpy.frombuffer(block, dtype="<f4").astype(numpy.float64)
        if samples.size == 0:
            return 0.0, 0.0, 0
        return float(numpy.max(numpy.abs(samples))), float(numpy.dot(samples, samples)), samples.size
    from array import array

    samples = array("f")
    samples.frombytes(block)
    if sys.byteorder == "big":
        samples.byteswap()
    return max(map(abs, samples), default=0.0), math.fsum(s * s for s in samples), len(samples)


class LevelMeter:
    """Collects the level of the blocks the capture thread delivers between two reads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._reset()

    def _reset(self) -> None:
        self._peak = 0.0
        self._sum_of_squares = 0.0
        self._count = 0

    def __call__(self, block: bytes, sample_count: int, channels: int, sample_rate: float) -> None:
        peak, sum_of_squares, count = block_levels(block)
        with self._lock:
            self._peak = max(self._peak, peak)
            self._sum_of_squares += sum_of_squares
            self._count += count

    def take(self) -> tuple[float, float]:
        """Peak and RMS (as magnitudes) since the last call."""
        with self._lock:
            peak = self._peak
            rms = math.sqrt(self._sum_of_squares / self._count) if self._count else 0.0
            self._reset()
        return peak, rms


def dbfs(magnitude: float) -> float:
    return 20.0 * math.log10(magnitude) if magnitude > 0 else -math.inf


def meter_line(elapsed: float, peak: float, rms: float, waiting: bool = False) -> str:
    """Elapsed time and a bar: '#' up to the RMS level, '|' at the peak; then, when
    `waiting`, that the recorded application plays nothing yet."""

    def position(level: float) -> int:
        fraction = (max(dbfs(level), METER_FLOOR_DB) - METER_FLOOR_DB) / -METER_FLOOR_DB
        return min(round(fraction * METER_WIDTH), METER_WIDTH)

    bar = ["#"] * position(rms) + ["-"] * (METER_WIDTH - position(rms))
    if peak > 0:
        bar[max(position(peak) - 1, 0)] = "|"
    line = f"{elapsed:7.1f} s [{''.join(bar)}] peak {dbfs(peak):6.1f} dBFS  rms {dbfs(rms):6.1f} dBFS"
    return line + "  waiting for the application's sound" if waiting else line


def hint_for(message: str) -> str:
    if message.startswith("Failed to open output file") or message.startswith("Failed to write output file"):
        return "check that the directory exists and is writable"
    if message.startswith("Failed to get audio device"):
        return "has the chosen device gone? `python -m kelvane devices` lists them"
    if message.startswith("Failed to activate per-application capture"):
        return "this system may not offer the capture of one application, or the process has ended"
    return NO_SERVER_HINT


def fail(message: str) -> int:
    print(f"kelvane: {message} ({hint_for(message)})", file=sys.stderr)
    return 1


def stop_on_sigterm(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def show_meter(line: str, on_tty: bool) -> None:
    if on_tty:
        # Erased to the end: a line may be shorter than the one before.
        print("\r" + line + "\x1b[K", end="", flush=True)
    else:
        print(line, flush=True)


def print_summary(path: str) -> None:
    from kelvane.audio_file import soundfile_module, soundfile_path

    result = soundfile_module().info(soundfile_path(path))
    rate, channels, frames = result.samplerate, result.channels, result.frames
    print(f"duration     {frames / rate if rate else 0.0:.2f} s")
    print(f"sample rate  {rate} Hz")
    print(f"channels     {channels}")
    print(f"frames       {frames}")
    print(f"format       {result.format}/{result.subtype}")
    # A name that is not in the file system's encoding is shown as a terminal would.
    print(f"path         {os.fsencode(os.path.abspath(path)).decode(errors='replace')}")


@contextlib.contextmanager
def until_interrupted(on_tty: bool) -> Iterator[None]:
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
            print()


def write_converted(stream: "Stream", writer: "AudioFileWriter", seconds: float | None, on_tty: bool) -> None:
    """Reads the stream into the open file, showing the meter, until `seconds` of audio
    are written or Ctrl-C."""
    interval = TTY_INTERVAL if on_tty else PLAIN_INTERVAL
    meter = LevelMeter()
    total = None if seconds is None else round(seconds * stream.samplerate)
    with until_interrupted(on_tty):
        while total is None or writer.frames < total:
            wanted = max(1, round(interval * stream.samplerate))
            if total is not None:
                wanted = min(wanted, total - writer.frames)
            block = stream.read(wanted)
            writer.write(block)
            meter(block.tobytes(), block.size, stream.channels, stream.samplerate)
            show_meter(meter_line(writer.frames / stream.samplerate, *meter.take(), stream.application_streams == 0),
                       on_tty)


def record_converted(
    path: str, chosen: "FileFormat", seconds: float | None, samplerate: int | None, channels: int | None,
    device: str | None, application: int | str | None,
) -> int:
    """Records through a (converting) Stream and writes the file with soundfile."""
    from kelvane import Stream
    from kelvane.audio_file import AudioFileWriter

    signal.signal(signal.SIGTERM, stop_on_sigterm)
    on_tty = sys.stdout.isatty()
    stream = Stream(samplerate=samplerate, channels=channels, device=device, application=application)
    try:
        stream.start()
        # Made once the device's format is known; a format that cannot hold it is
        # refused before the file is created.
        writer = AudioFileWriter(path, stream.samplerate, stream.channels, chosen)
    except RuntimeError as error:
        stream.close()
        return fail(str(error))
    except (ValueError, ImportError) as error:
        stream.close()
        print(f"kelvane: {error}", file=sys.stderr)
        return 1
    try:
        with writer:
            write_converted(stream, writer, seconds, on_tty)
    except RuntimeError as error:
        return fail(str(error))
    finally:
        stream.close()
    if stream.frames_dropped:
        print(f"kelvane: {stream.frames_dropped} device frames were dropped (the writer fell behind)", file=sys.stderr)
    print_summary(path)
    return 0


def record(path: str, seconds: float | None, source: "Source | None") -> int:
    from kelvane.sources import open_recorder

    signal.signal(signal.SIGTERM, stop_on_sigterm)
    recorder = open_recorder(path, source)
    meter = LevelMeter()
    on_tty = sys.stdout.isatty()
    interval = TTY_INTERVAL if on_tty else PLAIN_INTERVAL
    try:
        recorder.start_with_callback(meter)
    except RuntimeError as error:
        return fail(str(error))
    with until_interrupted(on_tty):
        started = time.monotonic()
        while seconds is None or time.monotonic() - started < seconds:
            remaining = interval if seconds is None else seconds - (time.monotonic() - started)
            time.sleep(max(0.0, min(interval, remaining)))
            waiting = (source is not None and source.kind == "application"
                       and cast("SourceRecorder", recorder).application_streams() == 0)
            show_meter(meter_line(time.monotonic() - started, *meter.take(), waiting), on_tty)
    try:
        written = recorder.stop()
    except RuntimeError as error:
        return fail(str(error))

    print_summary(written)
    return 0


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
        "output", metavar="OUT", help="the file to write: .wav (16-bit PCM), .flac, .ogg (Vorbis), .opus or .mp3"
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
        help="the format's sample encoding, as libsndfile names it (default: PCM_16 for wav and flac)",
    )
    record_parser.add_argument(
        "--device", metavar="ID_OR_NAME",
        help="record this output or input (see `devices`): its id, or a part of exactly one device's name",
    )
    record_parser.add_argument(
        "--application", type=application, metavar="PID_OR_NAME",
        help="record what this process and its children play: a process id, or a running program's name",
    )
    arguments = parser.parse_args(argv)
    if arguments.command == "devices":
        return list_devices()
    from kelvane.arguments import file_path
    from kelvane.audio_file import file_format, written_natively

    try:
        file_path(arguments.output, "OUT")
    except ValueError as error:
        parser.error(str(error))

    try:
        chosen = file_format(arguments.output, arguments.format, arguments.subtype)
    except ValueError as error:
        parser.error(str(error))
    except ImportError as error:
        print(f"kelvane: {error}", file=sys.stderr)
        return 1
    from kelvane.sources import choose_source

    try:
        # Resolved before anything is recorded or created; a Stream resolves them again.
        source = choose_source(arguments.device, arguments.application)
    except ValueError as error:
        parser.error(str(error))
    except RuntimeError as error:  # the devices could not be listed
        return fail(str(error))
    if written_natively(chosen, arguments.samplerate, arguments.channels):
        return record(arguments.output, arguments.seconds, source)
    return record_converted(arguments.output, chosen, arguments.seconds, arguments.samplerate, arguments.channels,
                            arguments.device, arguments.application)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:  # before the recording started: nothing to finish
        sys.exit(130)
