"""Records a chosen output, input or application, and lists the devices"""

import collections.abc
import typing

import numpy
import numpy.typing

def list_devices() -> list[tuple[str, str, str, bool, int, int]]:
    """Every active device as (id, name, kind, is_default, samplerate, channels), outputs first"""

class SourceRecorder:
    def __init__(
        self,
        output_path: str | bytes,
        kind: str,
        device_id: str = "",
        process_id: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> None:
        """Create a recorder of an output or input (by id; empty for the default) or of the application with the given process id"""

    def start(self) -> None:
        """Start recording system audio to file"""

    def start_with_callback(
        self, callback: collections.abc.Callable[[bytes, int, int, float], object]
    ) -> None:
        """Start recording with a callback function that receives (bytes, sample_count, channels, sample_rate)"""

    def stop(self) -> str:
        """Stop recording and return the output file path"""

    def is_recording(self) -> bool:
        """Check if currently recording"""

    def application_streams(self) -> int | None:
        """How many of the application's streams are recorded now, while an application is recorded; None otherwise, or where the system does not tell"""

class WavFileWriter:
    """A WAV file written from float32 blocks: plain RIFF/WAVE (WAVE_FORMAT_PCM for 16-bit mono and stereo) while it is smaller than 4 GiB, RF64 past it; its header is brought up to date once per second of audio"""

    def __init__(
        self,
        path: str | bytes,
        samplerate: typing.SupportsInt | typing.SupportsIndex,
        channels: typing.SupportsInt | typing.SupportsIndex,
        subtype: str = "PCM_16",
    ) -> None:
        """Create or truncate the file; subtype is 'PCM_16', 'PCM_24', 'PCM_32' or 'FLOAT'"""

    def write(self, block: numpy.typing.NDArray[numpy.float32]) -> None:
        """Append float32 samples of shape (frames, channels), converted to the file's subtype"""

    def refresh_header(self) -> None:
        """Write out what is held back and a header that describes everything written"""

    def close(self) -> None:
        """Write the final header and close the file"""

    @property
    def frames(self) -> int:
        """Frames written"""

    @property
    def is_rf64(self) -> bool:
        """Whether the header now describes an RF64 file"""

class CaptureSession:
    def __init__(
        self,
        kind: str = "output",
        device_id: str = "",
        process_id: typing.SupportsInt | typing.SupportsIndex = 0,
        max_queue_seconds: typing.SupportsFloat | typing.SupportsIndex = 10.0,
        reconnect_timeout: typing.SupportsFloat | typing.SupportsIndex = 10.0,
        path: str | bytes = "",
        file_seconds: typing.SupportsFloat | typing.SupportsIndex | None = None,
        keep_blocks: bool = True,
    ) -> None:
        """A capture session of an output or input (by id; empty for the default) or of the application with the given process id; with a path, it also writes what it captures there as 16-bit WAV (RF64 past 4 GiB), the first file_seconds seconds of it when given; keep_blocks=False keeps nothing for read() (a session that only writes its file and measures its levels)"""

    def start(self) -> None:
        """Open the source and start capturing"""

    def stop(self) -> None:
        """End the session; what was captured stays readable"""

    def read(
        self,
        timeout: typing.SupportsFloat | typing.SupportsIndex | None = None,
        frames: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> bytes:
        """Wait for captured audio (up to timeout seconds; None: until some comes or the session ends), for at least `frames` frames when more than one (up to half of what max_queue_seconds holds), and return all of it as interleaved float32 bytes (empty when none came; fewer frames at the timeout or the session's end)"""

    def application_streams(self) -> int | None:
        """How many of the application's streams are recorded now, while an application is recorded; None otherwise, or where the system does not tell"""

    def levels(self) -> tuple[float, float]:
        """(peak, rms) of the samples that arrived since the last call"""

    @property
    def state(self) -> str:
        """'idle', 'running', 'reconnecting', 'stopped' or 'failed'"""

    @property
    def reason(self) -> str | None:
        """Why the source was lost or the session failed ('server-lost', 'device-lost', 'stalled', ...), or None"""

    @property
    def code(self) -> int | None:
        """The platform's error code (an HRESULT) of the failure, or None"""

    @property
    def message(self) -> str:
        """What happened, in words for the user (empty while nothing went wrong)"""

    @property
    def finished(self) -> bool:
        """Ended (stopped or failed) and everything captured was read"""

    @property
    def gaps(self) -> list[tuple[int, int]]:
        """(start frame, length in frames) of each stretch of silence that stands for lost time"""

    @property
    def start_time(self) -> float | None:
        """The time.monotonic() value at which frame 0 was captured, or None"""

    @property
    def frames_dropped(self) -> int:
        """Frames dropped because the reader fell behind"""

    @property
    def frames_captured(self) -> int:
        """Frames captured so far, gap silence included"""

    @property
    def samplerate(self) -> int:
        """Frames per second"""

    @property
    def channels(self) -> int:
        """Channels per frame"""

class CallSession:
    def __init__(
        self,
        kind: str = "output",
        device_id: str = "",
        process_id: typing.SupportsInt | typing.SupportsIndex = 0,
        microphone_id: str = "",
        max_queue_seconds: typing.SupportsFloat | typing.SupportsIndex = 10.0,
        reconnect_timeout: typing.SupportsFloat | typing.SupportsIndex = 10.0,
        path: str | bytes = "",
        file_seconds: typing.SupportsFloat | typing.SupportsIndex | None = None,
        keep_blocks: bool = True,
    ) -> None:
        """Both sides of a call on one timeline: the system side (an output, an input or an application, as a CaptureSession's) and a microphone (an input by id; empty for the default), resampled to the system side's rate and clock; each frame holds the system's channels, then the microphone's. The other arguments are a CaptureSession's"""

    def start(self) -> None:
        """Open the source and start capturing"""

    def stop(self) -> None:
        """End the session; what was captured stays readable"""

    def read(
        self,
        timeout: typing.SupportsFloat | typing.SupportsIndex | None = None,
        frames: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> bytes:
        """Wait for captured audio (up to timeout seconds; None: until some comes or the session ends), for at least `frames` frames when more than one (up to half of what max_queue_seconds holds), and return all of it as interleaved float32 bytes (empty when none came; fewer frames at the timeout or the session's end)"""

    def application_streams(self) -> int | None:
        """How many of the application's streams are recorded now, while an application is recorded; None otherwise, or where the system does not tell"""

    def levels(self) -> tuple[float, float]:
        """(peak, rms) of the samples that arrived since the last call"""

    @property
    def state(self) -> str:
        """'idle', 'running', 'reconnecting', 'stopped' or 'failed'"""

    @property
    def reason(self) -> str | None:
        """Why the source was lost or the session failed ('server-lost', 'device-lost', 'stalled', ...), or None"""

    @property
    def code(self) -> int | None:
        """The platform's error code (an HRESULT) of the failure, or None"""

    @property
    def message(self) -> str:
        """What happened, in words for the user (empty while nothing went wrong)"""

    @property
    def finished(self) -> bool:
        """Ended (stopped or failed) and everything captured was read"""

    @property
    def gaps(self) -> list[tuple[str, int, int]]:
        """(side, start frame, length in frames) of each stretch of one side's silence that stands for time that side lost; side is 'system' or 'microphone'"""

    @property
    def start_time(self) -> float | None:
        """The time.monotonic() value at which frame 0 was captured, or None"""

    @property
    def frames_dropped(self) -> int:
        """Frames dropped because the reader fell behind"""

    @property
    def frames_captured(self) -> int:
        """Frames captured so far, gap silence included"""

    @property
    def samplerate(self) -> int:
        """Frames per second"""

    @property
    def channels(self) -> int:
        """Channels per frame"""

    def side_levels(self) -> tuple[tuple[float, float], tuple[float, float]]:
        """((peak, rms) of the system side, (peak, rms) of the microphone) since the last call of side_levels()"""

    @property
    def system_channels(self) -> int:
        """The system side's channels, the first of each frame"""

    @property
    def microphone_channels(self) -> int:
        """The microphone's channels, after the system's"""

    @property
    def microphone_samplerate(self) -> int:
        """The microphone's own rate, before it is resampled to the system side's"""

    @property
    def drift_ppm(self) -> float:
        """How much faster the microphone's clock runs than the system's, in parts per million, as measured so far"""
