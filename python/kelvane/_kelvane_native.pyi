"""Native audio recording module using WASAPI (Windows Audio Session API)"""

import collections.abc
import typing

class AudioRecorder:
    def __init__(
        self,
        output_path: str | bytes,
        sample_rate: typing.SupportsInt | typing.SupportsIndex = 48000,
        channels: typing.SupportsInt | typing.SupportsIndex = 2,
    ) -> None:
        """Create an audio recorder instance"""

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

    @staticmethod
    def check_screen_recording_permission() -> bool:
        """Check if the current macOS runtime supports system capture"""

def check_screen_recording_permission() -> bool:
    """Check if the current macOS runtime supports system capture"""
