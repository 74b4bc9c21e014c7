"""Record the system audio mix, a chosen device or one application to numpy arrays, a
WAV file and/or a Python callable."""

import sys as _sys

from kelvane._version import __version__ as __version__


def _native_module_mismatch() -> ImportError | None:
    """An ImportError for a native module built for another Python, or None when the
    package holds no native module at all."""
    import pathlib
    import re

    found = []
    for candidate in sorted(pathlib.Path(__file__).parent.glob("_kelvane_native.*")):
        tag = re.search(r"\.(?:cpython-|cp)3(\d+)", candidate.name)
        if tag:
            found.append((f"3.{tag.group(1)}", candidate.name))
    if not found:
        return None
    built_for = " and ".join(sorted({version for version, _ in found}))
    running = _sys.version.split()[0]
    return ImportError(
        f"Python version mismatch: kelvane was built for CPython {built_for} "
        f"({', '.join(name for _, name in found)}), but this is Python {running} "
        f"({_sys.executable}). Install kelvane into a CPython {built_for} environment."
    )


try:
    from kelvane._kelvane_native import AudioRecorder, check_screen_recording_permission
except ModuleNotFoundError as _missing:
    if _missing.name != "kelvane._kelvane_native":
        raise
    _mismatch = _native_module_mismatch()
    if _mismatch is None:
        raise
    raise _mismatch from None

# An explicit opt-in, never made on import: it wraps the interpreter's arena allocator,
# which every program that imports the package would otherwise get.
from kelvane._kelvane_runtime import keep_frame_stack_memory as keep_frame_stack_memory

# Imported here, not on first use: the module has the function's name, and a later
# import of the module (by Stream) would otherwise leave the module in its place.
from kelvane.devices import Device, devices
from kelvane.errors import CaptureError

import typing as _typing

if _typing.TYPE_CHECKING:
    from kelvane.recording import record
    from kelvane.stream import Stream

__all__ = [
    "AudioRecorder",
    "CaptureError",
    "Device",
    "Stream",
    "check_screen_recording_permission",
    "devices",
    "keep_frame_stack_memory",
    "record",
]

# `Stream` and `record` need numpy, whose import costs a quarter of a second of CPU;
# they are loaded on first use, so a program that only records through AudioRecorder
# (to a file or a callable) never pays for it.
_LAZY = {"Stream": "kelvane.stream", "record": "kelvane.recording"}


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'kelvane' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
