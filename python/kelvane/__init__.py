"""Record the system audio mix, a chosen device or one application to numpy arrays, a
WAV file and/or a Python callable."""

import sys as _sys

from kelvane._version import __version__ as __version__


def _raise_if_built_for_another_python(missing: ModuleNotFoundError) -> None:
    """Raises an ImportError naming both versions when the package's extension module
    that `missing` could not find is there, built for another Python; returns when it
    is not there at all."""
    import pathlib
    import re

    missing_name = missing.name or ""
    if not missing_name.startswith("kelvane._kelvane_"):
        return
    module = missing_name.rpartition(".")[2]
    found = []
    for candidate in sorted(pathlib.Path(__file__).parent.glob(f"{module}.*")):
        tag = re.search(r"\.(?:cpython-|cp)3(\d+)", candidate.name)
        if tag:
            found.append((f"3.{tag.group(1)}", candidate.name))
    if not found:
        return
    built_for = " and ".join(sorted({version for version, _ in found}))
    running = _sys.version.split()[0]
    raise ImportError(
        f"Python version mismatch: kelvane was built for CPython {built_for} "
        f"({', '.join(name for _, name in found)}), but this is Python {running} "
        f"({_sys.executable}). Install kelvane into a CPython {built_for} environment."
    ) from None


# An explicit opt-in, never made on import: it wraps the interpreter's arena allocator,
# which every program that imports the package would otherwise get. Its module is the
# first one imported because every build of the package has it: its file tells which
# Python the package was built for.
try:
    from kelvane._kelvane_runtime import keep_frame_stack_memory as keep_frame_stack_memory
except ModuleNotFoundError as _missing:
    _raise_if_built_for_another_python(_missing)
    raise

# The native recorder is a CPython 3.12 module: under another version these names
# raise an ImportError that says so (see __getattr__), and everything else works.
_NATIVE_ONLY = ("AudioRecorder", "check_screen_recording_permission")
if _sys.version_info[:2] == (3, 12):
    try:
        from kelvane._kelvane_native import AudioRecorder, check_screen_recording_permission
    except ModuleNotFoundError as _missing:
        _raise_if_built_for_another_python(_missing)
        raise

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
if _sys.version_info[:2] != (3, 12):
    __all__ = [name for name in __all__ if name not in _NATIVE_ONLY]

# `Stream` and `record` need numpy, whose import costs a quarter of a second of CPU;
# they are loaded on first use, so a program that only records through AudioRecorder
# (to a file or a callable) never pays for it.
_LAZY = {"Stream": "kelvane.stream", "record": "kelvane.recording"}


def __getattr__(name: str) -> object:
    if name in _NATIVE_ONLY:
        raise ImportError(
            f"kelvane.{name} belongs to the native recorder, a CPython 3.12 module, and this is "
            f"Python {_sys.version.split()[0]}. On every supported version, record with kelvane.Stream, "
            "kelvane.record(), kelvane._kelvane_sources.SourceRecorder (AudioRecorder's methods) or the "
            f"command line (python -m kelvane record); or install kelvane into CPython 3.12 for kelvane.{name}.",
            name="kelvane",
        )
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'kelvane' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
