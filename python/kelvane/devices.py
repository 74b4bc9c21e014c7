"""`devices()`: the outputs and inputs that can be recorded, and the choice of one of
them by its id or by a part of its name."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Literal


@dataclass(frozen=True)
class Device:
    """An output (what plays through it is recorded) or an input, such as a microphone.

    `id` names the device exactly, for as long as it exists; `name` is what the system
    shows for it. `samplerate` and `channels` are the format it runs at, which a
    recording of it delivers. `is_default` marks the system's default output and
    default input.
    """

    id: str
    name: str
    kind: Literal["output", "input"]
    is_default: bool
    samplerate: int
    channels: int


def devices() -> list[Device]:
    """The active outputs, then the active inputs, as the system lists them."""
    from kelvane._kelvane_sources import list_devices

    listed = []
    for id, name, kind, is_default, samplerate, channels in list_devices():
        if kind not in ("output", "input"):
            raise RuntimeError(f"the device list gave {id!r} an unknown kind {kind!r}")
        listed.append(Device(id, name, "output" if kind == "output" else "input", is_default, samplerate, channels))
    return listed


def resolve_device(asked: Device | str, available: Sequence[Device]) -> Device:
    """The device `asked` names: a Device is taken as it is; a string is the device
    whose id it equals, or else the one device whose name contains it, compared
    case-insensitively. Raises ValueError, listing the candidates, when no device or
    several match."""
    if isinstance(asked, Device):
        return asked
    if not isinstance(asked, str):
        raise TypeError(f"device must be a kelvane.Device or a str, not {type(asked).__name__}")
    for device in available:
        if device.id == asked:
            return device
    folded = asked.casefold()
    matches = [device for device in available if folded in device.name.casefold()]
    if len(matches) == 1:
        return matches[0]
    if matches:
        raise ValueError(f"device {asked!r} matches several devices; give one's id or more of its name:\n"
                         f"{device_lines(matches)}")
    if not available:
        raise ValueError(f"no device {asked!r}: the system lists no device")
    raise ValueError(f"no device {asked!r}; the devices are:\n{device_lines(available)}")


def device_lines(listed: Sequence[Device]) -> str:
    """One line a device: its id and its name, as an error lists them."""
    width = max(len(device.id) for device in listed)
    return "\n".join(f"  {device.id:<{width}}  {device.name}" for device in listed)
