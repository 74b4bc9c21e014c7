"""Records a chosen output, input or application, and lists the devices"""

import collections.abc
import typing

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
