"""On Linux the recording follows the sound server's default output: it moves to the
new default sink's monitor when the default changes, and when the recorded sink goes
away while another one remains. Only pactl commands drive the server, so the same
tests run against any server that speaks its protocol."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, encode
from sound_server import DEFAULT_SINK, SINKS

if not HAS_NATIVE_RECORDER:
    pytest.skip(NO_NATIVE_RECORDER, allow_module_level=True)

from kelvane import AudioRecorder

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="on Windows the recording keeps the endpoint it started on")


class Levels:
    """A callable that notes the largest level of every block, with its time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.blocks = []  # (time, channels, rate, peak)

    def __call__(self, block, sample_count, channels, sample_rate):
        peak = float(np.abs(np.frombuffer(block, dtype="<f4")).max()) if sample_count else 0.0
        with self.lock:
            self.blocks.append((time.monotonic(), channels, sample_rate, peak))

    def peaks_after(self, moment):
        with self.lock:
            return [peak for at, _, _, peak in self.blocks if at > moment]

    def formats(self):
        with self.lock:
            return {(channels, rate) for _, channels, rate, _ in self.blocks}


def play_constant(server, sink, level, seconds):
    """Plays `seconds` of a constant level into `sink`, in the format the sink was
    created with. The samples' format is given to the player: a server may have made
    the sink float32 (PipeWire 0.3.65), and s16 samples read as float32 are no level
    at all."""
    fmt = SINKS[sink]
    data = encode(np.full(int(fmt.rate * seconds) * fmt.channels, level), fmt.sample_format)
    server.play(data, sink, sample_format=fmt.sample_format, rate=fmt.rate, channels=fmt.channels,
                channel_map=fmt.channel_map)


def heard(levels, since, level):
    """True when blocks that arrived after `since` carry `level` (within the
    resampler's ripple)."""
    return any(abs(peak - level) < 0.02 for peak in levels.peaks_after(since))


def test_recording_moves_to_the_new_default_sink(own_sound_server, tmp_path):
    server = own_sound_server
    levels = Levels()
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(levels)
    try:
        began = time.monotonic()
        play_constant(server, DEFAULT_SINK, 0.25, 0.5)
        assert heard(levels, began, 0.25)

        # A desktop switching to headphones: another sink, in another format, becomes
        # the default, and players go there.
        server.set_default_sink("sink_s16_2ch_44k")
        time.sleep(0.5)
        switched = time.monotonic()
        play_constant(server, "sink_s16_2ch_44k", 0.5, 0.5)
        time.sleep(0.2)
        assert recorder.is_recording()
        assert heard(levels, switched, 0.5), "the recording stayed on the old sink"
        # The recording keeps its own format; the server converts.
        assert levels.formats() == {(2, 48000.0)}
        # And back.
        server.set_default_sink(DEFAULT_SINK)
        time.sleep(0.5)
        back = time.monotonic()
        play_constant(server, DEFAULT_SINK, 0.125, 0.5)
        time.sleep(0.2)
        assert heard(levels, back, 0.125)
    finally:
        recorder.stop()


def test_recording_moves_on_when_its_sink_is_removed(own_sound_server, tmp_path, capfd):
    server = own_sound_server
    module = server.pactl("load-module", "module-null-sink", "sink_name=extra_sink", "format=float32le",
                          "rate=48000", "channels=2").strip()
    server.set_default_sink("extra_sink")
    levels = Levels()
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(levels)
    try:
        server.pactl("unload-module", module)
        time.sleep(0.5)
        new_default = server.pactl("get-default-sink").strip()
        assert new_default in SINKS
        moved = time.monotonic()
        play_constant(server, new_default, 0.5, 0.5)
        time.sleep(0.2)
        assert heard(levels, moved, 0.5), "capture did not go on on the new default sink"
        assert recorder.is_recording()
    finally:
        recorder.stop()
    assert "Failed to get packet size" not in capfd.readouterr().err


def test_capture_ends_when_no_sink_remains(own_sound_server, tmp_path, capfd):
    server = own_sound_server
    levels = Levels()
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(levels)
    try:
        server.pactl("unload-module", "module-null-sink")
        time.sleep(0.5)
        assert recorder.is_recording()
        stand_in = server.traits.always_sink
        if stand_in is not None:
            # The server put a sink of its own in place of the last one: that is the
            # default now, and the recording goes on on its monitor.
            assert server.pactl("get-default-sink").strip() == stand_in
            moved = time.monotonic()
            played = encode(np.full(48000 // 2 * 2, 0.5), "float32le")
            player = subprocess.run(
                ["pacat", "--playback", "--raw", "--latency-msec=200", f"--device={stand_in}",
                 "--format=float32le", "--rate=48000", "--channels=2"],
                input=played, env=server.env, capture_output=True, timeout=60)
            assert player.returncode == 0, player.stderr
            time.sleep(0.2)
            assert heard(levels, moved, 0.5), f"capture did not go on on {stand_in}"
            assert recorder.is_recording()
    finally:
        assert recorder.stop() == str(tmp_path / "out.wav")
    failed = "Failed to get packet size\n" in capfd.readouterr().err
    assert failed == (server.traits.always_sink is None)
