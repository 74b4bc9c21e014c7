"""Fixtures shared by the Python tests."""

import os

import pytest

from sound_server import SoundServer


def _pointing_at(server):
    """Sets PULSE_SERVER to `server` until the generator is closed, then restores it."""
    previous = os.environ.get("PULSE_SERVER")
    os.environ["PULSE_SERVER"] = server.pulse_server
    try:
        yield server
    finally:
        if previous is None:
            os.environ.pop("PULSE_SERVER", None)
        else:
            os.environ["PULSE_SERVER"] = previous


@pytest.fixture(scope="session")
def sound_server(tmp_path_factory):
    """A private sound server for the whole session; PULSE_SERVER points at it from
    the first test that asks for it on. A server that cannot start fails the test."""
    server = SoundServer(tmp_path_factory.mktemp("sound_server")).start()
    try:
        yield from _pointing_at(server)
    finally:
        server.stop()


@pytest.fixture
def own_sound_server(tmp_path):
    """A server for one test alone, which may kill it; PULSE_SERVER points at it
    during that test."""
    server = SoundServer(tmp_path / "sound_server").start()
    try:
        yield from _pointing_at(server)
    finally:
        server.stop()
