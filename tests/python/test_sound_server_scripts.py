"""The private sound servers' scripts (scripts/sound_server.sh, scripts/pipewire_server.sh)
as the tests and scripts/record.sh use them."""

import sys

import pytest

from sound_server import INPUTS, SINKS, SoundServer

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux only: the servers run on the Linux side")


def test_a_server_killed_with_sigkill_starts_again_in_its_directory(own_sound_server, sound_server_kind):
    # A killed server removes nothing: its socket, PID files and the inputs' fifos stay.
    for process in list(own_sound_server.pids):
        own_sound_server.kill(process)
    with SoundServer(own_sound_server.directory, sound_server_kind) as again:
        assert set(again.sinks) == set(SINKS)
        sources = {line.split("\t")[1] for line in again.pactl("list", "short", "sources").splitlines()}
        assert set(INPUTS) <= sources
