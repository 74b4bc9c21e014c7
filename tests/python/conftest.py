"""Fixtures shared by the Python tests."""

import os
import sys

import pytest

from sound_server import SoundServer

# Under Windows CPython (in Wine) the server runs on the Linux side and is reached
# through the bridge that scripts/test_windows.sh starts (windows_bridge.py).
ON_WINDOWS = sys.platform == "win32"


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
    if ON_WINDOWS:
        yield from _bridged_server()
        return
    server = SoundServer(tmp_path_factory.mktemp("sound_server")).start()
    try:
        yield from _pointing_at(server)
    finally:
        server.stop()


@pytest.fixture
def own_sound_server(tmp_path):
    """A server for one test alone, which may kill it; PULSE_SERVER points at it
    during that test."""
    if ON_WINDOWS:
        pytest.skip("Wine's audio driver stays with the server the process started with, "
                    "so a test cannot give it a server of its own")
    server = SoundServer(tmp_path / "sound_server").start()
    try:
        yield from _pointing_at(server)
    finally:
        server.stop()


def _bridged_server():
    from windows_bridge import RemoteSoundServer

    address = os.environ.get("KELVANE_TEST_BRIDGE")
    if not address or not os.environ.get("PULSE_SERVER"):
        pytest.skip("no sound server bridge: run the Windows tests through scripts/test_windows.sh")
    server = RemoteSoundServer(address)
    try:
        yield server
    finally:
        server.stop()
