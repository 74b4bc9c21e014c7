"""What a recording records: the default output's mix (the native recorder, as always),
or a chosen device or application (the sources module's recorder)."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, NamedTuple

from kelvane.applications import current_user, resolve_application, running_processes
from kelvane.devices import Device, devices, resolve_device

if TYPE_CHECKING:
    from kelvane._kelvane_native import AudioRecorder
    from kelvane._kelvane_sources import SourceRecorder


class Source(NamedTuple):
    """The arguments of a SourceRecorder, but for its path."""

    kind: str  # "output", "input" or "application"
    device_id: str  # "": the default
    process_id: int  # the application's process, or 0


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


def open_recorder(path: str, source: Source | None) -> AudioRecorder | SourceRecorder:
    """A recorder writing `path` ("": no file): the native one of the default output's
    mix when no source was chosen, else the chosen source's. The recorders take the
    path's bytes as they are, so a name that is not in the file system's encoding
    (a str with surrogate escapes) is written too."""
    encoded = os.fsencode(path)
    if source is None:
        from kelvane._kelvane_native import AudioRecorder

        return AudioRecorder(encoded)
    from kelvane._kelvane_sources import SourceRecorder

    return SourceRecorder(encoded, source.kind, source.device_id, source.process_id)
