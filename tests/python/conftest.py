"""Fixtures shared by the Python tests.

The tests that record run against one kind of private sound server, chosen with
--sound-server (or the KELVANE_SOUND_SERVER environment variable): pulseaudio (the
default), pipewire (the host's), or pipewire-trixie (Debian 13's, inside the chroot of
scripts/trixie_chroot.sh, which must have been set up). What differs between servers
is in each server's `traits`; the tests read it there. With a server other than
PulseAudio only the tests that use a server run, since the others do not depend on it.
"""

import contextlib
import os
import shutil
import sys
import tempfile

import pytest

from sound_server import DEFAULT_SINK, KINDS, SoundServer


def pytest_addoption(parser):
    parser.addoption(
        "--sound-server", choices=sorted(KINDS), default=os.environ.get("KELVANE_SOUND_SERVER", "pulseaudio"),
        help="the kind of private sound server the recording tests run against (default: pulseaudio, "
             "or $KELVANE_SOUND_SERVER)",
    )


SERVER_FIXTURES = {"sound_server", "own_sound_server"}


def pytest_collection_modifyitems(config, items):
    if config.getoption("--sound-server") == "pulseaudio":
        return
    kept, dropped = [], []
    for item in items:
        (kept if SERVER_FIXTURES & set(getattr(item, "fixturenames", ())) else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def pytest_report_header(config):
    return f"sound server: {config.getoption('--sound-server')}"


@pytest.fixture(scope="session")
def sound_server_kind(request):
    return request.config.getoption("--sound-server")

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


@contextlib.contextmanager
def _started_server(kind):
    """A server started in a new directory under /tmp, stopped and removed at the end.
    Not under pytest's temporary directory: a socket's path must fit in 108 bytes, and
    PipeWire 1.4's (run/pipewire-0-manager) does not below a test's tmp_path on a
    pytest-xdist worker."""
    directory = tempfile.mkdtemp(prefix="kelvane-sound-", dir="/tmp")
    try:
        server = SoundServer(directory, kind).start()
        try:
            yield server
        finally:
            server.stop()
    finally:
        shutil.rmtree(directory, ignore_errors=True)


@pytest.fixture(scope="session")
def sound_server(sound_server_kind, request):
    """A private sound server for the whole session; PULSE_SERVER points at it from
    the first test that asks for it on. A server that cannot start fails the test."""
    if ON_WINDOWS:
        yield from _bridged_server()
        return
    with _started_server(sound_server_kind) as server:
        reporter = request.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line(f"\nsound server: {server.describe()}")
        yield from _pointing_at(server)


@pytest.fixture
def own_sound_server(sound_server_kind):
    """A server for one test alone, which may kill it; PULSE_SERVER points at it
    during that test."""
    if ON_WINDOWS:
        pytest.skip("Wine's audio driver stays with the server the process started with, "
                    "so a test cannot give it a server of its own")
    with _started_server(sound_server_kind) as server:
        yield from _pointing_at(server)


@pytest.fixture
def default_sink(sound_server):
    """Makes a sink the default output for one test, then gives the default back.
    Returns the sink's format as the server reports it."""
    def use(sink):
        sound_server.set_default_sink(sink)
        return sound_server.sinks[sink]
    yield use
    sound_server.set_default_sink(DEFAULT_SINK)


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
