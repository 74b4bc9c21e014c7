"""The checks of the arguments `Stream`, `record()` and the command line take.

Each check returns the argument in the one form the code after it uses (an int, a
float, a str path) or raises a TypeError (a value of the wrong kind) or a ValueError
(a value out of range) whose message names the argument. They run before anything is
opened or started, so a refused call leaves no file and no recorder behind.
"""

from __future__ import annotations

import numbers
import operator
import os

# record() holds the whole recording in memory: a day of 48 kHz stereo is 33 GB.
# Longer recordings go to a file through a Stream or the command line.
RECORD_MAX_SECONDS = 24 * 3600.0
RECONNECT_MAX_SECONDS = 24 * 3600.0

# The command line's --seconds: what is longer than a year is taken for a mistake
# (without --seconds it records until Ctrl-C).
COMMAND_LINE_MAX_SECONDS = 365 * 24 * 3600.0


def integer(value: object, name: str, minimum: int) -> int:
    """`value` as an int: any integer type (numpy's too, through operator.index), but
    not a bool, at least `minimum`."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not a bool")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if number < minimum:
        raise ValueError(f"{name} must be at least {minimum}, not {number}")
    return number


def samplerate(value: object, name: str = "samplerate") -> int:
    from kelvane.conversion import check_samplerate

    rate = integer(value, name, 1)
    check_samplerate(rate)
    return rate


def real_number(value: object, name: str) -> float:
    """`value` (an int, float, numpy number, Fraction..., not a bool) as a float."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"{name} is too large: a float goes up to about 1.8e308") from None


def duration(value: object, name: str, maximum: float, allow_zero: bool = True) -> float:
    """A number of seconds to record: finite, not negative (or positive), at most
    `maximum`."""
    seconds = real_number(value, name)
    if not (seconds >= 0 if allow_zero else seconds > 0):
        raise ValueError(f"{name} must be a {'non-negative' if allow_zero else 'positive'} number, not {value!r}")
    if seconds > maximum:
        raise ValueError(f"{name} must be at most {maximum:g}, not {value!r}")
    return seconds


def queue_seconds(value: object, name: str = "max_queue_seconds") -> float:
    """The length of a queue in seconds: positive; math.inf for a queue that never
    drops."""
    seconds = real_number(value, name)
    if not seconds > 0:
        raise ValueError(f"{name} must be positive, not {value!r}")
    return seconds


def reconnect_timeout(value: object) -> float:
    """How long a lost source may take to come back: finite, not negative, at most a day."""
    return duration(value, "reconnect_timeout", RECONNECT_MAX_SECONDS)


def optional_name(value: object, name: str) -> str | None:
    """None, or a str (such as a file format's name)."""
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    return value


def application(value: object) -> int | str | None:
    """None, a process id (any integer type but bool) or a program's name."""
    if value is None:
        return None
    if isinstance(value, str):
        if not value:
            raise ValueError("application must not be empty: give a process id or a program's name")
        return value
    try:
        return integer(value, "application", 1)
    except TypeError:
        raise TypeError(
            f"application must be a process id (int) or a name (str), not {type(value).__name__}"
        ) from None


def file_path(value: object, name: str = "path") -> str:
    """A path to write (str, bytes or os.PathLike) as a str; bytes that are not in the
    file system's encoding become surrogate escapes, as os.fsdecode makes them, so
    os.fsencode gives the same bytes back. An empty path, or one with a NUL (which
    the system would take for the end of the path, and so open another file), is
    refused."""
    try:
        path = os.fsdecode(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be a str, bytes or os.PathLike, not {type(value).__name__}") from None
    except UnicodeDecodeError as error:  # only on Windows, where paths are UTF-8
        raise ValueError(f"{name} is not valid UTF-8: {error}") from None
    if not path:
        raise ValueError(f"{name} must not be empty")
    if "\0" in path:
        raise ValueError(f"{name} must not contain a NUL character: {path!r}")
    return path
