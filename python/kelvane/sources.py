"""What a recording records: the default output's mix, or a chosen device or application."""

from __future__ import annotations

from typing import NamedTuple

from kelvane.applications import current_user, resolve_application, running_processes
from kelvane.devices import Device, devices, resolve_device


class Source(NamedTuple):
    """What a capture session records: its kind, device and process."""

    kind: str  # "output", "input" or "application"
    device_id: str  # "": the default
    process_id: int  # the application's process, or 0


# What is recorded when neither a device nor an application is chosen.
DEFAULT_OUTPUT = Source("output", "", 0)


def choose_source(device: Device | str | None, application: int | str | None) -> Source | None:
    """Resolves `device` and `application` (see `resolve_device`, `resolve_application`;
    an application among the current user's processes); None when neither is given. An
    application is recorded at the format of the output it plays to, so a device given
    with it must be an output."""
    if device is None and application is None:
        return None
    chosen = None if device is None else resolve_device(device, devices() if isinstance(device, str) else ())
    if application is None:
        assert chosen is not None
        return Source(chosen.kind, chosen.id, 0)
    if chosen is not None and chosen.kind != "output":
        raise ValueError(f"an application is recorded through an output, and {chosen.name!r} ({chosen.id}) "
                         "is an input: give an output as the device, or none (the default output)")
    return Source("application", "" if chosen is None else chosen.id,
                  resolve_application(application, running_processes(), current_user()))


def choose_microphone(microphone: bool | Device | str | None) -> str | None:
    """The device id of the microphone asked for ("": the default input), or None for
    none. A Device must be an input; a string names one as `resolve_device` does,
    among the inputs (a string that names no input but an output is refused as one)."""
    if microphone is None or microphone is False:
        return None
    if microphone is True:
        return ""
    if not isinstance(microphone, (Device, str)):
        raise TypeError(f"microphone must be True, a kelvane.Device or a str, not {type(microphone).__name__}")
    if isinstance(microphone, Device):
        chosen = microphone
    else:
        listed = devices()
        try:
            chosen = resolve_device(microphone, [device for device in listed if device.kind == "input"])
        except ValueError as no_input:
            try:
                chosen = resolve_device(microphone, listed)
            except ValueError:
                raise ValueError(f"the microphone: {no_input}") from None
    if chosen.kind != "input":
        raise ValueError(f"the microphone must be an input, and {chosen.name!r} ({chosen.id}) is an output")
    return chosen.id
