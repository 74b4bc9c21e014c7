"""kelvane.Stream and kelvane.record() against a private sound server: what comes back,
in which shape and order, the conversion to mono and 16 kHz, the queue between the
capture thread and a slow consumer, and how the stream ends."""

import sys
import time
import warnings

import numpy as np
import pytest

import kelvane
from helpers import (assert_comes_back_in_order, assert_file_holds_what_was_delivered, find, read_audio, read_wav,
                     strongest_frequency, to_pcm16, tone, wav_data_end)
from kelvane import CaptureError, Stream
from sound_server import DEFAULT_SINK, SINKS

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="not run under Wine: it plays signals in the background, which the bridge to the Linux-side server cannot; test_windows_installed records with Stream there")

DEFAULT = SINKS[DEFAULT_SINK]


def random_signal(rng, seconds, fmt=DEFAULT):
    """Float32 samples for the default (float32) sink, interleaved."""
    return rng.uniform(-0.9, 0.9, round(seconds * fmt.rate) * fmt.channels).astype("<f4")


def assert_blocks_of(blocks, channels):
    for block in blocks:
        assert block.dtype == np.float32 and block.ndim == 2 and block.shape[1] == channels
        assert block.flags["C_CONTIGUOUS"]


@pytest.mark.parametrize("how", ["read", "iterate"])
def test_played_signal_comes_back_in_order(sound_server, how):
    rng = np.random.default_rng(11)
    lead_in, pattern = random_signal(rng, 0.2), random_signal(rng, 0.5)
    wanted = 2 * DEFAULT.rate  # frames: comfortably more than what is played
    blocksize = 1000 if how == "iterate" else None
    with Stream(blocksize=blocksize) as stream:
        assert (stream.samplerate, stream.channels) == (DEFAULT.rate, DEFAULT.channels)
        assert (stream.device_samplerate, stream.device_channels) == (DEFAULT.rate, DEFAULT.channels)
        player = sound_server.play(np.concatenate([lead_in, pattern]).tobytes(), wait=False)
        if how == "read":
            # Reads of odd sizes: each returns exactly what was asked for.
            sizes = [1, 479, 4801, wanted - 5281]
            blocks = [stream.read(size) for size in sizes]
            assert [len(block) for block in blocks] == sizes
        else:
            blocks = []
            for block in stream:
                blocks.append(block)
                if len(blocks) * blocksize >= wanted:
                    break
            assert all(len(block) == blocksize for block in blocks)
        player.communicate(timeout=60)
    assert_blocks_of(blocks, DEFAULT.channels)
    received = np.concatenate(blocks).reshape(-1)
    assert_comes_back_in_order(received, pattern, sound_server.traits, DEFAULT.rate, DEFAULT.channels)


@pytest.mark.parametrize("sink", ["sink_f32_2ch_48k", "sink_s16_2ch_44k"])
def test_mono_16k_gives_the_length_and_the_tone(sound_server, default_sink, sink):
    fmt = default_sink(sink)
    # 1 kHz at 0.6 on the left and 0.2 on the right: their average is 0.4.
    player = sound_server.play(tone(fmt, 2.0, 1000.0, [0.6, 0.2]), sink, wait=False)
    try:
        data, rate = kelvane.record(1.0, samplerate=16000, channels=1)
    finally:
        player.communicate(timeout=60)
    assert rate == 16000
    assert data.shape == (16000, 1) and data.dtype == np.float32 and data.flags["C_CONTIGUOUS"]
    # The second half is well inside the tone.
    half = data[8000:, 0].astype(np.float64)
    peak_hz = strongest_frequency(half, 16000)
    assert abs(peak_hz - 1000.0) <= 2.0, f"the strongest frequency is {peak_hz} Hz"
    # A high percentile, not the maximum: a server that leaves out a run of frames
    # makes the resampler ring briefly at the joint, which must not count as the level.
    level = np.percentile(np.abs(half), 99.5)
    assert level == pytest.approx(0.4, abs=0.02), f"the tone's level is {level}"


@pytest.mark.parametrize(
    "seconds, samplerate, channels, shape, rate",
    [
        (0.25, None, None, (12000, 2), 48000),
        (0.5, 16000, 1, (8000, 1), 16000),
        (0.3, 22050, 2, (6615, 2), 22050),
        (0.0, None, 1, (0, 1), 48000),
    ],
)
def test_record_returns_the_exact_length(sound_server, tmp_path, seconds, samplerate, channels, shape, rate):
    path = tmp_path / "out.wav"
    data, returned_rate = kelvane.record(seconds, samplerate=samplerate, channels=channels, path=path)
    assert data.shape == shape and data.dtype == np.float32
    assert returned_rate == rate
    # The file holds what was returned, in 16 bits (the native recorder's for the
    # device's format, soundfile's for a conversion).
    written, file_rate = read_audio(path)
    assert file_rate == rate and written.shape == shape
    np.testing.assert_allclose(written, data, rtol=0, atol=2 / 32768)


def test_slow_consumer_loses_nothing_with_the_default_queue(sound_server, tmp_path):
    rng = np.random.default_rng(5)
    lead_in, pattern = random_signal(rng, 0.2), random_signal(rng, 1.0)
    path = tmp_path / "device.wav"
    with Stream(path=path) as stream:
        first = stream.read(4800)
        player = sound_server.play(np.concatenate([lead_in, pattern]).tobytes(), wait=False)
        time.sleep(2.0)  # the consumer is busy elsewhere while the pattern plays
        player.communicate(timeout=60)
    rest = stream.read(sys.maxsize)  # after close: everything that is left
    assert stream.frames_dropped == 0
    received = np.concatenate([first, rest])
    assert_comes_back_in_order(received.reshape(-1), pattern, sound_server.traits, DEFAULT.rate,
                               DEFAULT.channels)
    # Every block the capture thread wrote to the file reached the consumer too.
    channels, rate, written = read_wav(path)
    assert_file_holds_what_was_delivered(written, received.reshape(-1), channels, rate)
    assert stream.read(100).shape == (0, DEFAULT.channels)


def test_full_queue_drops_the_oldest_blocks_and_counts_them(sound_server, tmp_path):
    path = tmp_path / "device.wav"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with Stream(path=path, max_queue_seconds=0.05) as stream:
            time.sleep(1.0)
            received = [stream.read(4800)]
            time.sleep(0.5)
            received.append(stream.read(4800))
        received.append(stream.read(sys.maxsize))
    dropped = stream.frames_dropped
    assert dropped > 0
    drop_warnings = [w for w in caught if issubclass(w.category, RuntimeWarning) and "dropped" in str(w.message)]
    assert len(drop_warnings) == 1, [str(w.message) for w in caught]
    # What the consumer got plus what was dropped is what was captured (the file), but
    # for a last packet that the stop kept from the consumer and not from the file.
    channels, rate, written = read_wav(path)
    received_frames = sum(len(block) for block in received)
    kept_back = len(written) // channels - (received_frames + dropped)
    assert 0 <= kept_back <= rate, (received_frames, dropped, len(written) // channels)
    # Dropping keeps the newest audio: what the consumer got ends where its file ends.
    tail = np.concatenate(received).reshape(-1)[-4800:]
    end = len(written) - kept_back * channels
    np.testing.assert_array_equal(to_pcm16(tail), written[end - len(tail):end])


def test_closing_on_an_exception_finalises_the_file(sound_server, tmp_path):
    path = tmp_path / "device.wav"
    with pytest.raises(ZeroDivisionError):
        with Stream(path=str(path)) as stream:
            stream.read(4800)
            1 / 0
    assert stream.closed
    channels, _, written = read_wav(path)
    assert channels == DEFAULT.channels and len(written) >= 4800 * channels
    assert path.stat().st_size == wav_data_end(path)
    with pytest.raises(RuntimeError, match="^The stream is closed$"):
        stream.start()


@pytest.mark.parametrize("name", [None, "out.flac"])
def test_close_from_another_thread_ends_reading_and_iteration(sound_server, tmp_path, name):
    import threading

    # With a file written from the converted blocks, closing waits for the consumer's
    # call under way, then writes what is left.
    path = None if name is None else tmp_path / name
    with Stream(blocksize=480, path=path) as stream:
        closer = threading.Timer(0.5, stream.close)
        closer.start()
        blocks = list(stream)  # ends when the stream is closed and drained
        closer.join()
    assert blocks and all(len(block) == 480 for block in blocks[:-1])
    assert 0 < len(blocks[-1]) <= 480
    assert stream.read(10).shape == (0, DEFAULT.channels)
    if path is not None:
        written, _ = read_audio(path)
        np.testing.assert_allclose(written, np.concatenate(blocks), rtol=0, atol=2 / 32768)


def refused_channels(monkeypatch):
    return Stream(channels=3), ValueError, r"channels=3 is not supported: the device records 2 channel\(s\); ask for 1 or 2"


def missing_soxr(monkeypatch):
    monkeypatch.setitem(sys.modules, "soxr", None)  # makes `import soxr` fail
    return Stream(samplerate=16000), ImportError, "^resampling to another sample rate needs the soxr package: pip install soxr$"


def unopenable_path(monkeypatch, tmp_path):
    path = str(tmp_path / "missing" / "out.wav")
    return Stream(path=path), CaptureError, "^Failed to open output file: " + path.replace("\\", "\\\\") + "$"


def no_server(monkeypatch):
    monkeypatch.setenv("PULSE_SERVER", "unix:/nonexistent/kelvane/native")
    return Stream(), CaptureError, "^Could not start recording: no sound server answers at the address in use"


@pytest.mark.parametrize("case", [refused_channels, missing_soxr, unopenable_path, no_server])
def test_start_failures(sound_server, monkeypatch, tmp_path, case):
    arguments = (monkeypatch, tmp_path) if case is unopenable_path else (monkeypatch,)
    stream, error, message = case(*arguments)
    with pytest.raises(error, match=message):
        stream.start()
    assert stream.closed
    monkeypatch.undo()
    # The native recorder was stopped: another stream starts and records.
    with Stream() as other:
        assert other.read(480).shape == (480, DEFAULT.channels)


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"channels": 0}, ValueError),
        ({"samplerate": 0}, ValueError),
        ({"samplerate": 16000.5}, TypeError),
        ({"blocksize": 0}, ValueError),
        ({"max_queue_seconds": 0}, ValueError),
    ],
)
def test_refused_arguments(kwargs, error):
    with pytest.raises(error):
        Stream(**kwargs)


def test_reading_before_start_is_refused():
    with pytest.raises(RuntimeError, match="^The stream has not been started$"):
        Stream().read(1)
