"""Record the system audio mix to a WAV file and/or a Python callable."""

from kelvane._kelvane_native import AudioRecorder, check_screen_recording_permission

__all__ = ["AudioRecorder", "check_screen_recording_permission"]
