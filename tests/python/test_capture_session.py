"""The capture session (kelvane._kelvane_sources.CaptureSession) against a private
sound server: what plays comes back exact, a server killed for good fails the session
with its reason, and a server started again on the same socket is reconnected to, with
the time lost reported as a gap and filled with silence; a waiting reader gives the
interpreter lock up and is interrupted by Ctrl-C."""

import os
import subprocess
import signal
import sys
import threading
import time

import numpy as np
import pytest

import counter_signal
from helpers import (LEAD_IN, assert_pattern, assert_played_in_place, assert_witnessed_frames_kept, encode,
                     format_tag, pause_server_beside_a_witness, play_pattern, read_wav, to_pcm16)
from sound_server import DEFAULT_SINK, SINKS

from kelvane._kelvane_sources import CaptureSession

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux: kills and restarts the sound server")

RATE = 48000
# Generous: only there to end a test that would otherwise hang.
HANG_GUARD = 30.0


def read_for(session, seconds):
    """Everything the session delivers in the next `seconds`, as float32 samples."""
    blocks = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        blocks.append(session.read(0.1))
    return np.frombuffer(b"".join(blocks), dtype="<f4")


def wait_for_state(session, state, reason=None):
    deadline = time.monotonic() + HANG_GUARD
    while session.state != state or (reason is not None and session.reason != reason):
        assert time.monotonic() < deadline, f"still {session.state} ({session.reason}), not {state} ({reason})"
        time.sleep(0.01)
    return time.monotonic()


@pytest.mark.parametrize("arguments, message", [
    ({"kind": "speaker"}, "kind must be"),
    ({"kind": "application"}, "process id"),
    ({"kind": "output", "process_id": 12}, "only given with kind 'application'"),
    ({"reconnect_timeout": -1.0}, "reconnect_timeout must be"),
    ({"max_queue_seconds": float("nan")}, "max_queue_seconds must be"),
    ({"path": "a.wav\0.ogg"}, "NUL"),
])
def test_a_session_refuses_arguments_that_make_no_sense(arguments, message):
    with pytest.raises(ValueError, match=message):
        CaptureSession(**arguments)


def test_a_session_that_cannot_start_says_why(tmp_path, monkeypatch):
    monkeypatch.setenv("PULSE_SERVER", f"unix:{tmp_path}/no-server-here")
    session = CaptureSession("output")
    with pytest.raises(RuntimeError, match="no sound server answers"):
        session.start()
    assert (session.state, session.reason, session.finished) == ("failed", "server-lost", True)
    assert session.read(0.0) == b""


def assert_file_holds(path, samples, channels=2):
    """The session's WAV holds exactly what its reader got, as 16-bit PCM."""
    wav = read_wav(path)
    assert (wav.channels, wav.rate) == (channels, RATE)
    np.testing.assert_array_equal(wav.samples, to_pcm16(samples))
    assert format_tag(path) == 1  # WAVE_FORMAT_PCM


def test_a_session_whose_file_cannot_be_made_does_not_start(sound_server, tmp_path):
    path = tmp_path / "missing" / "out.wav"
    session = CaptureSession("output", path=str(path))
    with pytest.raises(RuntimeError, match="Failed to open output file: " + str(path)):
        session.start()
    assert (session.state, session.reason) == ("failed", "file-failed")


def test_a_session_records_what_plays_exactly(sound_server, tmp_path):
    session = CaptureSession("output", reconnect_timeout=2.0, path=str(tmp_path / "exact.wav"))
    before = time.monotonic()
    session.start()
    assert (session.state, session.samplerate, session.channels) == ("running", RATE, 2)
    play_pattern(sound_server, 0, RATE // 2)
    samples = read_for(session, 1.0)
    peak, rms = session.levels()
    session.stop()
    samples = np.concatenate([samples, read_for(session, 0.1)])

    assert_pattern(samples, 0, RATE // 2)
    assert_file_holds(tmp_path / "exact.wav", samples)
    assert peak > 0 and 0 < rms <= peak
    # Frame 0 may have reached the server's monitor a little before the stream opened.
    assert before - 0.5 <= session.start_time <= time.monotonic()
    assert (session.state, session.reason, session.code, session.gaps) == ("stopped", None, None, [])
    assert session.finished


def test_a_server_killed_for_good_fails_the_session(own_sound_server, tmp_path):
    timeout = 1.0
    session = CaptureSession("output", reconnect_timeout=timeout, path=str(tmp_path / "killed.wav"))
    session.start()
    play_pattern(own_sound_server, 0, RATE // 4)
    before_kill = read_for(session, 0.5)
    killed_at = time.monotonic()
    own_sound_server.kill()
    failed_at = wait_for_state(session, "failed")

    assert failed_at - killed_at <= timeout + 2.0
    assert session.reason == "server-lost"
    assert isinstance(session.code, int)
    assert "no sound server answers" in session.message
    # What came before the kill is all there, then the reader is told it is over.
    rest = read_for(session, 0.2)
    assert_pattern(np.concatenate([before_kill, rest]), 0, RATE // 4)
    assert session.read() == b""
    assert session.finished
    # The file is complete up to the failure: it holds what the reader got.
    assert_file_holds(tmp_path / "killed.wav", np.concatenate([before_kill, rest]))


def test_a_server_restarted_on_the_same_socket_is_reconnected(own_sound_server, tmp_path):
    session = CaptureSession("output", reconnect_timeout=10.0, path=str(tmp_path / "restarted.wav"))
    session.start()
    before = read_for(session, 0.5)
    own_sound_server.kill()
    killed_at = time.monotonic()
    own_sound_server.stop()  # what else the server's session runs (PipeWire's graph)
    own_sound_server.start()
    wait_for_state(session, "running")
    restarted_at = time.monotonic()

    play_started = time.monotonic()
    play_pattern(own_sound_server, 1000, RATE // 2)
    after = read_for(session, 1.0)
    session.stop()
    samples = np.concatenate([before, after, read_for(session, 0.1)])

    assert_pattern(samples, 1000, RATE // 2)
    assert_file_holds(tmp_path / "restarted.wav", samples)  # the gap's silence included
    assert session.reason is None and session.state == "stopped"
    assert len(session.gaps) == 1
    gap_start, gap_frames = session.gaps[0]
    assert gap_start * 2 <= before.size + after.size
    assert 0 < gap_frames <= (restarted_at - killed_at + 1.0) * RATE
    # The pattern sits on the timeline where the clock says it was played, after its
    # lead-in: without the gap's silence it would come as much earlier as the server
    # was away (at least the 0.2 s a restart takes here).
    assert_played_in_place(samples, session.start_time, gap_start, play_started)


@pytest.mark.parametrize("comes_back", [False, True], ids=["unloaded", "unloaded_and_loaded_again"])
def test_a_chosen_sink_that_goes_away(sound_server, comes_back):
    def load():
        return sound_server.pactl("load-module", "module-null-sink", "sink_name=session_chosen",
                                  "format=float32le", "rate=48000", "channels=2").strip()

    module = load()
    try:
        session = CaptureSession("output", device_id="session_chosen", reconnect_timeout=3.0)
        session.start()
        read_for(session, 0.3)
        sound_server.pactl("unload-module", module)
        module = None
        # The stream fails with its sink (PulseAudio, PipeWire 0.3), or stops
        # delivering and the session finds the sink gone when it reopens it (PipeWire 1.4).
        wait_for_state(session, "reconnecting", "device-lost")
        if comes_back:
            module = load()
            wait_for_state(session, "running")
            captured = session.frames_captured
            # The recording goes on once the new sink's first data has come (a new
            # sink's monitor may take a second or two).
            deadline = time.monotonic() + HANG_GUARD
            while session.frames_captured <= captured and time.monotonic() < deadline:
                read_for(session, 0.1)
            assert session.frames_captured > captured
            session.stop()
            assert (session.state, session.reason) == ("stopped", None)
        else:
            wait_for_state(session, "failed")
            assert session.reason == "device-lost"
            assert "session_chosen" in session.message
    finally:
        if module is not None:
            sound_server.pactl("unload-module", module)


def test_ctrl_c_interrupts_a_waiting_reader_and_stop_does_not_wait_for_the_server(own_sound_server):
    session = CaptureSession("output", reconnect_timeout=10.0)
    session.start()
    read_for(session, 0.2)
    os.kill(own_sound_server.pid, signal.SIGSTOP)  # nothing more comes
    try:
        while session.read(0.2):
            pass
        # Another thread runs while the reader waits (it gave the interpreter lock
        # up), and its Ctrl-C reaches the reader.
        interrupter = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            session.read(20.0)
        interrupter.join()
        # Nor does a stop wait for the server that answers nothing: far less than the
        # 5 s that a request to it would wait.
        stopping = time.monotonic()
        session.stop()
        assert time.monotonic() - stopping < 2.5
        assert session.state == "stopped"
    finally:
        os.kill(own_sound_server.pid, signal.SIGCONT)
        session.stop()


def test_a_server_paused_for_3_s_loses_nothing_a_witness_keeps(own_sound_server, tmp_path):
    # Shorter than the session's stall timeout (5 s): the stream is kept, and what the
    # server delivers once it goes on is all there, as parec beside it gets it.
    session = CaptureSession("output", reconnect_timeout=10.0)
    session.start()
    try:
        received, witnessed = pause_server_beside_a_witness(
            own_sound_server, tmp_path, lambda seconds: read_for(session, seconds))
        assert session.state == "running"
    finally:
        session.stop()
    assert_witnessed_frames_kept(received, witnessed)
    assert session.gaps == []


def test_an_application_is_recorded_through_the_session(sound_server, tmp_path):
    fifo = tmp_path / "player.fifo"
    os.mkfifo(fifo)
    player = subprocess.Popen(sound_server.player_command(fifo, DEFAULT_SINK), env=sound_server.env,
                              stdin=subprocess.DEVNULL)
    try:
        with open(fifo, "wb") as feed:  # opened once the player reads it
            session = CaptureSession("application", process_id=player.pid)
            session.start()
            feed.write(np.zeros(LEAD_IN * 2, dtype="<f4").tobytes())
            feed.write(counter_signal.frames(0, RATE // 2).tobytes())
        player.wait(timeout=HANG_GUARD)
        samples = read_for(session, 1.0)
        assert session.state == "running"
        session.stop()
    finally:
        player.kill()
        player.wait()
    assert_pattern(samples, 0, RATE // 2)


def test_the_default_input_is_recorded_through_the_session(own_sound_server):
    # A server of its own: once a recording of it has ended, PipeWire 0.3.65's pipe
    # source takes no more of what its fifo is fed, which later tests would hang on.
    with own_sound_server.microphone() as microphone:
        session = CaptureSession("input")
        session.start()
        assert (session.samplerate, session.channels) == (RATE, 2)
        feeding = threading.Thread(target=microphone.feed, args=(
            np.zeros(LEAD_IN // 4 * 2, dtype="<f4").tobytes() + counter_signal.frames(0, RATE // 2).tobytes(),))
        feeding.start()
        samples = read_for(session, 1.5)
        feeding.join()
        session.stop()
    assert_pattern(samples, 0, RATE // 2)


def test_the_session_follows_the_default_output(own_sound_server):
    # A desktop switching to headphones: another sink, in another format, becomes the
    # default. The server moves the recording (no reopening, no gap).
    session = CaptureSession("output")
    session.start()
    headphones = SINKS["sink_s16_2ch_44k"]
    own_sound_server.set_default_sink("sink_s16_2ch_44k")
    time.sleep(0.5)
    read_for(session, 0.1)
    level = np.full(headphones.rate // 2 * headphones.channels, 0.5)
    own_sound_server.play(encode(level, headphones.sample_format), "sink_s16_2ch_44k",
                          sample_format=headphones.sample_format, rate=headphones.rate,
                          channels=headphones.channels, channel_map=headphones.channel_map)
    samples = read_for(session, 0.5)
    session.stop()
    sounding = np.abs(samples[samples != 0])
    assert sounding.size > RATE // 4 and abs(np.median(sounding) - 0.5) < 0.01, "the session stayed on the old sink"
    assert (session.samplerate, session.state, session.gaps) == (RATE, "stopped", [])
