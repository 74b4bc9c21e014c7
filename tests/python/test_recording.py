"""Recording the system mix end to end against a private sound server: what reaches
the WAV file and the callable, the recording methods, and how failures come out."""

import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

from helpers import (HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, assert_file_holds_what_was_delivered, decode, encode,
                     find, read_wav, sounding_frames, to_pcm16)
from sound_server import DEFAULT_SINK, SINKS

if not HAS_NATIVE_RECORDER:
    pytest.skip(NO_NATIVE_RECORDER, allow_module_level=True)

from kelvane import AudioRecorder

ON_WINDOWS = sys.platform == "win32"

# Generous bound for a subprocess that must end by itself: only a hang reaches it.
SUBPROCESS_TIMEOUT = 60


class Blocks:
    """A callable that keeps every block it is given."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, block, sample_count, channels, sample_rate):
        with self.lock:
            self.calls.append((block, sample_count, channels, sample_rate))

    def samples(self):
        with self.lock:
            return np.frombuffer(b"".join(call[0] for call in self.calls), dtype="<f4")


def test_sinks_have_the_formats_the_server_offers(sound_server):
    for name, created in SINKS.items():
        offered = sound_server.sinks[name]
        assert (offered.rate, offered.channels) == (created.rate, created.channels), name
        if sound_server.traits.integer_sinks:
            assert offered.sample_format == created.sample_format, name
        else:
            assert offered.sample_format == "float32le", name


# Each sink format: what is played (in the sink's own sample format) and the floats
# the callable must receive for it.
def float32_signal(rng, count):
    played = rng.uniform(-1.2, 1.2, count).astype("<f4")
    return played.tobytes(), played


def s16_signal(rng, count):
    played = rng.integers(-32768, 32768, count, dtype=np.int32).astype("<i2").tobytes()
    return played, decode(played, "s16le")


def s32_signal(rng, count):
    played = rng.integers(-2**31, 2**31, count, dtype=np.int64).astype("<i4").tobytes()
    return played, decode(played, "s32le")


SIGNALS = {"float32le": float32_signal, "s16le": s16_signal, "s32le": s32_signal}


# Under Wine the recording is of the default sink when the process first opened its
# audio driver, always in 32-bit floats.
ONLY_THE_FIRST_DEFAULT_SINK_UNDER_WINE = (
    "Wine opens the server's default sink once per process and always captures "
    "32-bit floats: test_windows_device_is_the_default_sink_at_process_start")


def wait_for_samples(blocks, samples, timeout=5.0):
    """Waits until the callable has been given `samples`, in one piece, or `timeout` passed."""
    deadline = time.monotonic() + timeout
    while find(blocks.samples(), samples) < 0 and time.monotonic() < deadline:
        time.sleep(0.05)


@pytest.mark.parametrize("sink", ["sink_f32_2ch_48k", "sink_s16_2ch_44k", "sink_s32_6ch_48k"])
def test_played_signal_reaches_file_and_callable_exactly(sound_server, default_sink, tmp_path, sink):
    if ON_WINDOWS and sink != DEFAULT_SINK:
        pytest.skip(ONLY_THE_FIRST_DEFAULT_SINK_UNDER_WINE)
    fmt = default_sink(sink)
    traits = sound_server.traits
    if traits.graph_rate is not None and fmt.rate != traits.graph_rate:
        pytest.skip(f"the server resamples a {fmt.rate} Hz sink (covered by the tone test)")
    signal = SIGNALS[fmt.sample_format]
    rng = np.random.default_rng(7)
    lead_in, _ = signal(rng, fmt.rate // 5 * fmt.channels)
    pattern, expected = signal(rng, fmt.rate // 2 * fmt.channels)

    # Where the server may itself put silence into the signal, parec records the same
    # monitor alongside, as a witness of what the server gave its clients.
    gaps_possible = traits.silence_gaps
    witness = sound_server.record_monitor(sink, tmp_path / "parec.raw") if gaps_possible else None

    blocks = Blocks()
    path = tmp_path / "out.wav"
    recorder = AudioRecorder(str(path), 22050, 1)
    recorder.start_with_callback(blocks)
    sound_server.play(lead_in + pattern, sink)
    # What the sink played reaches the capture a little later: Wine's loopback stream (a
    # record stream on the sink's monitor, behind Wine's own buffer) runs further behind,
    # and a server that fell behind on a busy machine later still. The recorder stops
    # once the pattern's end has come (or after a bound, for the checks below to tell),
    # and a little after it, so that parec, reading the same monitor, has it too.
    tail = expected[-64 * fmt.channels:]
    wait_for_samples(blocks, tail)
    time.sleep(0.2)
    assert recorder.stop() == str(path)
    if witness is not None:
        witness.terminate()
        witness.communicate(timeout=SUBPROCESS_TIMEOUT)

    for block, sample_count, channels, sample_rate in blocks.calls:
        assert type(block) is bytes and len(block) == 4 * sample_count
        assert (channels, sample_rate) == (fmt.channels, float(fmt.rate))
        assert type(sample_rate) is float and sample_count % channels == 0
    delivered = blocks.samples()
    at = find(delivered, expected)
    unchanged = at >= 0
    if not unchanged and gaps_possible:
        witnessed = decode((tmp_path / "parec.raw").read_bytes(), fmt.sample_format)
        head = expected[:64 * fmt.channels]
        at, witness_at = find(delivered, head), find(witnessed, head)
        assert at >= 0, "the start of the played pattern did not come back unchanged"
        assert witness_at >= 0, "parec did not get the start of the played pattern"
        # The server may put its silence into either stream at its own moments, and a
        # graph that falls behind may leave a stretch of the pattern out of both: what
        # sounds, from the pattern's start through its end, must be exactly what parec got.
        ours, theirs = sounding_frames(delivered[at:], fmt.channels), sounding_frames(witnessed[witness_at:], fmt.channels)
        end = find(ours, tail)
        assert end >= 0, "the end of the played pattern did not come back unchanged"
        end += len(tail)
        assert len(theirs) >= end, f"parec got {len(theirs)} sounding samples from the pattern's start, we {end}"
        np.testing.assert_array_equal(ours[:end].view(np.uint32), theirs[:end].view(np.uint32),
                                      "the recording differs from parec's of the same monitor")
        silent = (len(delivered) - at) // fmt.channels - len(ours) // fmt.channels
        left_out = (len(expected) - end) // fmt.channels
        print(f"the server put silence into the recording ({silent} frames) and left out {left_out} frames of "
              "the pattern; what sounds is what parec got")
    else:
        assert at >= 0, "the played pattern did not come back unchanged"
    assert at % fmt.channels == 0, "channels came back shifted"

    channels, rate, written = read_wav(path)
    assert (channels, rate) == (fmt.channels, fmt.rate)
    assert_file_holds_what_was_delivered(written, delivered, channels, rate)
    if unchanged:
        np.testing.assert_array_equal(written[at:at + len(expected)], to_pcm16(expected))


def sine_frequency_and_snr(samples, rate):
    """The frequency of the sine in `samples` (one channel), from a least-squares fit
    refined around the FFT peak, and the ratio of its power to the rest's in dB."""
    samples = np.asarray(samples, dtype=np.float64)
    t = np.arange(len(samples)) / rate
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples)), 8 * len(samples)))
    peak = np.argmax(spectrum[1:]) + 1
    step = rate / (8 * len(samples))
    best = None
    for frequency in np.linspace((peak - 1) * step, (peak + 1) * step, 201):
        basis = np.column_stack([np.sin(2 * np.pi * frequency * t), np.cos(2 * np.pi * frequency * t),
                                 np.ones_like(t)])
        coefficients, *_ = np.linalg.lstsq(basis, samples, rcond=None)
        residual = samples - basis @ coefficients
        power = np.sum(residual ** 2)
        if best is None or power < best[1]:
            best = (frequency, power, np.sum((basis[:, :2] @ coefficients[:2]) ** 2))
    frequency, noise, signal = best
    return frequency, 10 * np.log10(signal / max(noise, 1e-30))


def has_silence(frames, run=8, level=0.01):
    """Whether `frames` hold `run` frames in a row in which every sample is below
    `level` (a sine of 0.5 at 1 kHz and 44.1 kHz has at most one such frame in a row)."""
    quiet = np.concatenate([[0], (np.abs(frames) < level).all(axis=1).astype(np.int8), [0]])
    edges = np.flatnonzero(np.diff(quiet))
    return bool(np.any(edges[1::2] - edges[::2] >= run))


@pytest.mark.parametrize("sink", ["sink_s16_2ch_44k", "sink_f32_1ch_44k"])
def test_tone_on_a_44k_sink_comes_back_at_its_frequency(sound_server, default_sink, tmp_path, sink):
    if ON_WINDOWS:
        pytest.skip(ONLY_THE_FIRST_DEFAULT_SINK_UNDER_WINE)
    # PulseAudio renders such a sink at its own rate; PipeWire resamples it from and to
    # its graph's rate. Either way the recording is at the sink's rate, tone intact.
    fmt = default_sink(sink)
    assert fmt.rate == 44100
    tone = 0.5 * np.sin(2 * np.pi * 1000 * np.arange(fmt.rate * 6 // 10) / fmt.rate)
    data = encode(np.repeat(tone, fmt.channels), fmt.sample_format)

    blocks = Blocks()
    path = tmp_path / "out.wav"
    recorder = AudioRecorder(str(path))
    recorder.start_with_callback(blocks)
    sound_server.play(data, sink)
    time.sleep(0.2)
    recorder.stop()

    assert blocks.calls
    assert {(call[2], call[3]) for call in blocks.calls} == {(fmt.channels, 44100.0)}
    delivered = blocks.samples().reshape(-1, fmt.channels)
    loud = np.flatnonzero(np.abs(delivered[:, 0]) > 0.25)
    assert len(loud), "the tone did not arrive"
    # The tone in windows of 50 ms, clear of its edges (20 ms).
    edge, width = fmt.rate // 50, fmt.rate // 20
    starts = range(loud[0] + edge, loud[-1] - edge - width, width)
    assert len(starts) >= 8, f"only {len(starts)} windows of tone arrived"
    clean = 0
    for start in starts:
        window = delivered[start:start + width]
        measured = [sine_frequency_and_snr(window[:, channel], fmt.rate) for channel in range(fmt.channels)]
        if all(abs(frequency - 1000) < 0.5 and snr > 80 for frequency, snr in measured):
            clean += 1
            continue
        report = ", ".join(f"{frequency:.3f} Hz {snr:.1f} dB" for frequency, snr in measured)
        # Only a window the server put silence into may be other than a clean tone.
        assert sound_server.traits.silence_gaps and has_silence(window), f"window at {start}: {report}"
        print(f"window at {start}, with silence: {report}")
    print(f"{clean} of {len(starts)} windows of 50 ms: a clean 1000 Hz tone")
    assert clean >= 4
    channels, rate, written = read_wav(path)
    assert (channels, rate) == (fmt.channels, 44100)
    assert_file_holds_what_was_delivered(written, blocks.samples(), channels, rate)


def test_recorded_frames_follow_elapsed_time(sound_server, tmp_path):
    blocks = Blocks()
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(blocks)
    began = time.monotonic()
    time.sleep(2.0)
    elapsed = time.monotonic() - began
    recorder.stop()
    fmt = SINKS[DEFAULT_SINK]
    recorded = len(blocks.samples()) / fmt.channels / fmt.rate
    print(f"recorded {recorded:.4f} s of audio in {elapsed:.4f} s")
    # The first packet can only come after start's own pause; the last ones arrive
    # within one poll after stop was called.
    assert elapsed - 0.25 < recorded < elapsed + 0.25
    _, _, written = read_wav(tmp_path / "out.wav")
    assert len(written) == len(blocks.samples())


def test_second_recording_replaces_the_first(sound_server, tmp_path):
    path = tmp_path / "out.wav"
    recorder = AudioRecorder(str(path))
    recorder.start()
    time.sleep(1.0)
    recorder.stop()
    first_size = path.stat().st_size
    recorder.start()
    time.sleep(0.2)
    recorder.stop()
    channels, rate, written = read_wav(path)
    assert len(written) / channels / rate < 0.5 < (first_size - 44) / 4 / rate
    assert path.stat().st_size == 44 + written.nbytes


def test_empty_path_feeds_the_callable_only(sound_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = Blocks()
    recorder = AudioRecorder("")
    recorder.start_with_callback(blocks)
    time.sleep(0.3)
    assert recorder.stop() == ""
    assert blocks.calls
    assert list(tmp_path.iterdir()) == []


def test_state_errors(sound_server, tmp_path):
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    with pytest.raises(RuntimeError, match="^Not currently recording$"):
        recorder.stop()
    first = Blocks()
    recorder.start_with_callback(first)
    assert recorder.is_recording()
    second = Blocks()
    second_ref = weakref.ref(second)
    with pytest.raises(RuntimeError, match="^Already recording$"):
        recorder.start_with_callback(second)
    with pytest.raises(RuntimeError, match="^Already recording$"):
        recorder.start()
    del second
    assert second_ref() is None, "the refused callable was kept"
    time.sleep(0.2)
    recorder.stop()
    assert first.calls, "the running recording stopped delivering"
    with pytest.raises(RuntimeError, match="^Not currently recording$"):
        recorder.stop()


def test_unopenable_path_is_named_in_the_error(sound_server, tmp_path):
    path = str(tmp_path / "missing" / "out.wav")
    recorder = AudioRecorder(path)
    with pytest.raises(RuntimeError) as raised:
        recorder.start()
    assert str(raised.value) == "Failed to open output file: " + path
    assert not recorder.is_recording()


def test_non_ascii_path_round_trips(sound_server, tmp_path):
    path = str(tmp_path / "записи — 録音 ✓.wav")
    recorder = AudioRecorder(path)
    recorder.start()
    time.sleep(0.1)
    returned = recorder.stop()
    assert returned == path and type(returned) is str
    assert os.path.getsize(path) >= 44


def test_other_threads_run_while_one_stops(sound_server, tmp_path):
    # The callable holds the capture thread for a while, so stop has to wait for it.
    entered = threading.Event()

    def slow(block, sample_count, channels, sample_rate):
        entered.set()
        time.sleep(0.5)

    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(slow)
    assert entered.wait(5)
    ticks = []
    seen_recording = []
    stopping = threading.Event()

    def observe():
        while not stopping.is_set():
            ticks.append(time.monotonic())
            seen_recording.append(recorder.is_recording())
            time.sleep(0.01)

    observer = threading.Thread(target=observe)
    began = time.monotonic()
    observer.start()
    recorder.stop()
    ended = time.monotonic()
    stopping.set()
    observer.join()
    during = [tick for tick in ticks if began < tick < ended]
    assert len(during) >= 5, f"only {len(during)} ticks in {ended - began:.3f} s of stop"
    assert seen_recording[-1] is False


@pytest.mark.parametrize("victim", ["server", "graph"])
def test_server_death_ends_capture_but_not_the_recording(own_sound_server, tmp_path, capfd, victim):
    # "server" is the process the recorder talks to; "graph" is PipeWire's own
    # process behind pipewire-pulse, whose death leaves pipewire-pulse running.
    process = own_sound_server.traits.graph_process if victim == "graph" else None
    if victim == "graph" and process is None:
        pytest.skip("the server is a single process")
    path = tmp_path / "out.wav"
    blocks = Blocks()
    recorder = AudioRecorder(str(path))
    recorder.start_with_callback(blocks)
    own_sound_server.play(encode(np.full(48000 * 2 // 2, 0.25), "float32le"))
    own_sound_server.kill(process)
    time.sleep(0.3)
    assert recorder.is_recording()
    assert recorder.stop() == str(path)
    assert "Failed to get packet size\n" in capfd.readouterr().err
    channels, rate, written = read_wav(path)
    assert (channels, rate) == (2, 48000)
    assert_file_holds_what_was_delivered(written, blocks.samples(), channels, rate)
    assert np.count_nonzero(written == 8191) > 0, "what was captured before the fault is missing"

    # A new recording is refused, and does not wait for a server that will not answer
    # (in a child process, so that a hang shows as a timeout).
    result = run_python(f"""
        from kelvane import AudioRecorder
        recorder = AudioRecorder({str(tmp_path / "again.wav")!r})
        try:
            recorder.start()
        except RuntimeError as error:
            print(error)
        print(recorder.is_recording())
    """, env=own_sound_server.env)
    assert result.returncode == 0, result.stderr
    assert result.stdout in ("Failed to create device enumerator\nFalse\n",
                             "Failed to get default audio device\nFalse\n"), result.stdout
    assert not (tmp_path / "again.wav").exists()


# ---------------------------------------------------------------------------
# The recorder's reference to the callable


def test_callable_reference_lifetime(sound_server, tmp_path):
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    callable_ = Blocks()
    ref = weakref.ref(callable_)
    recorder.start_with_callback(callable_)
    del callable_
    recorder.stop()
    gc.collect()
    assert ref() is not None, "stop released the callable"
    recorder.start()
    assert ref() is None, "start() kept the previous callable"
    recorder.stop()

    # A start that fails after its first check keeps the new callable.
    failing = AudioRecorder(str(tmp_path / "missing" / "out.wav"))
    callable_ = Blocks()
    ref = weakref.ref(callable_)
    with pytest.raises(RuntimeError):
        failing.start_with_callback(callable_)
    del callable_
    assert ref() is not None
    del failing
    assert ref() is None, "destroying the recorder kept the callable"


# ---------------------------------------------------------------------------
# Callables that fail or misbehave


@pytest.mark.parametrize("error", [ValueError("bad block"), SystemExit(3), KeyboardInterrupt()],
                         ids=["ValueError", "SystemExit", "KeyboardInterrupt"])
def test_raising_callable_is_reported_and_delivery_goes_on(sound_server, tmp_path, monkeypatch, error):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_type))
    blocks = Blocks()

    def callable_(*arguments):
        blocks(*arguments)
        if len(blocks.calls) <= 2:
            raise error

    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    recorder.start_with_callback(callable_)
    time.sleep(0.3)
    recorder.stop()
    # The second one, within a second of the first, is counted and reported at the stop.
    assert reported == [type(error), RuntimeError]
    assert len(blocks.calls) > 2, "delivery stopped after the exception"
    channels, rate, written = read_wav(tmp_path / "out.wav")
    assert_file_holds_what_was_delivered(written, blocks.samples(), channels, rate)


@pytest.mark.parametrize("raising_every", [1, 3], ids=["every block", "every third block"])
def test_repeated_exceptions_are_counted_between_reports(sound_server, monkeypatch, raising_every):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook",
                        lambda report: reports.append((time.monotonic(), report.exc_type, report.err_msg,
                                                       str(report.exc_value), report.object)))
    calls = []

    def callable_(*block):
        calls.append(None)
        if len(calls) % raising_every == 0:
            raise ValueError("bad block")

    recorder = AudioRecorder("")
    recorder.start_with_callback(callable_)
    time.sleep(2.5)
    recorder.stop()
    raised = len(calls) // raising_every

    first, *periodic, at_stop = reports
    assert first[1:3] == (ValueError, None) and first[4] is callable_
    # The reports between show the exception of that moment, and how many went unshown
    # since the one before; the stop reports the rest.
    assert periodic, "no report after the first in 2.5 s of exceptions"
    shown = 1 + len(periodic)
    unshown = 0
    for (at, exc_type, err_msg, _, reported_object), previous in zip(periodic, reports):
        assert exc_type is ValueError and reported_object is callable_
        assert at - previous[0] >= 0.99, "two reports within a second"
        counted = re.fullmatch(r"Exception ignored \(the callable raised (\d+) more times? since the last report\) in",
                               err_msg)
        assert counted, err_msg
        unshown += int(counted[1])
    assert at_stop[1:3] == (RuntimeError, None) and at_stop[4] is callable_
    counted = re.fullmatch(r"The callable raised (\d+) more times? since the last report", at_stop[3])
    assert counted, at_stop[3]
    unshown += int(counted[1])
    assert shown + unshown == raised


@pytest.mark.parametrize("then", ["stop", "start", "drop"])
def test_callable_stopping_its_own_recorder(sound_server, tmp_path, then):
    path = tmp_path / "out.wav"
    errors = []
    blocks = Blocks()
    recorder = AudioRecorder(str(path))

    def callable_(*arguments):
        blocks(*arguments)
        if len(blocks.calls) == 1:
            try:
                recorder.stop()
            except RuntimeError as error:
                errors.append(str(error))

    recorder.start_with_callback(callable_)
    time.sleep(0.3)
    assert len(errors) == 1 and errors[0], errors
    assert not recorder.is_recording()
    if then == "stop":
        assert recorder.stop() == str(path)
    elif then == "start":
        recorder.start()
        time.sleep(0.1)
        recorder.stop()
    else:
        del callable_, recorder
        gc.collect()
    channels, rate, written = read_wav(path)
    if then != "start":
        # Everything delivered before the failed stop is in the finished file.
        assert_file_holds_what_was_delivered(written, blocks.samples(), channels, rate)


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT, **kwargs)


def test_dropping_the_recorder_while_its_callable_runs(sound_server, tmp_path):
    # In a child process, so that a deadlock shows as a timeout instead of a hung run.
    path = tmp_path / "out.wav"
    result = run_python(f"""
        import gc, sys, threading, time, weakref
        from kelvane import AudioRecorder

        inside = threading.Event()
        def busy(block, sample_count, channels, sample_rate):
            inside.set()
            end = time.perf_counter() + 0.02
            while time.perf_counter() < end:   # Python work that holds the lock
                pass

        recorder = AudioRecorder({str(path)!r})
        recorder.start_with_callback(busy)
        ref = weakref.ref(busy)
        del busy
        inside.wait(5)
        del recorder
        print("callable alive:", ref() is not None)
    """)
    assert result.returncode == 0, result.stderr
    assert "callable alive: False" in result.stdout
    _, _, written = read_wav(path)
    assert path.stat().st_size == 44 + written.nbytes


def test_interpreter_exit_during_a_callback_recording(sound_server, tmp_path):
    result = run_python(f"""
        import time
        from kelvane import AudioRecorder

        def busy(block, sample_count, channels, sample_rate):
            time.sleep(0.004)

        recorder = AudioRecorder({str(tmp_path / "out.wav")!r})
        recorder.start_with_callback(busy)
        time.sleep(0.3)
        print("leaving")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "leaving\n"
    # The recording was finished on the way out, not cut off.
    _, _, written = read_wav(tmp_path / "out.wav")
    assert written.size > 0 and (tmp_path / "out.wav").stat().st_size == 44 + written.nbytes


@pytest.mark.parametrize("start", ["start()", "start_with_callback(lambda *block: None)"], ids=["file", "callable"])
def test_recording_after_a_sub_interpreter_has_existed(sound_server, tmp_path, start):
    # Once a sub-interpreter has existed, CPython tells every thread that it holds the
    # interpreter lock when asked through PyGILState_Check.
    path = tmp_path / "out.wav"
    result = run_python(f"""
        import _xxsubinterpreters, time
        from kelvane import AudioRecorder

        _xxsubinterpreters.destroy(_xxsubinterpreters.create())
        recorder = AudioRecorder({str(path)!r})
        recorder.{start}
        time.sleep(0.3)
        print(recorder.stop())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{path}\n"
    _, _, written = read_wav(path)
    assert written.size > 0


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full (a device whose writes fail) here")
def test_failed_writes_are_reported_by_stop(sound_server):
    recorder = AudioRecorder("/dev/full")
    recorder.start()
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="^Failed to write output file: /dev/full$"):
        recorder.stop()
    assert not recorder.is_recording()
    with pytest.raises(RuntimeError, match="^Not currently recording$"):
        recorder.stop()


def test_callable_dropping_the_last_reference_to_its_recorder(sound_server, tmp_path):
    # The recorder is then destroyed on its own capture thread, which cannot join
    # itself: it finishes the recording once the callable has returned.
    path = tmp_path / "out.wav"
    result = run_python(f"""
        import gc, threading, time, weakref
        from kelvane import AudioRecorder

        holder = {{"recorder": AudioRecorder({str(path)!r})}}
        started = threading.Event()
        calls, late = [], []
        def drop(block, sample_count, channels, sample_rate):
            if "recorder" not in holder:
                late.append(sample_count)
            calls.append(sample_count)
            # Once start has returned, this is the last reference (start's own call
            # holds one while it runs, and callables run during it).
            if started.is_set():
                holder.pop("recorder", None)

        holder["recorder"].start_with_callback(drop)
        started.set()
        ref = weakref.ref(drop)
        del drop
        time.sleep(0.5)
        gc.collect()
        print(len(late), ref() is not None, sum(calls))
    """)
    assert result.returncode == 0, result.stderr
    late_calls, callable_alive, samples = result.stdout.split()
    assert (late_calls, callable_alive) == ("0", "False"), result.stdout
    _, _, written = read_wav(path)
    assert written.size == int(samples) and path.stat().st_size == 44 + written.nbytes


@pytest.mark.skipif(ON_WINDOWS, reason="file names that are not UTF-8 bytes exist on POSIX systems only")
def test_undecodable_bytes_path_comes_back_like_os_fsdecode(sound_server, tmp_path):
    path = os.fsencode(str(tmp_path)) + b"/rec\xff\xfe.wav"
    recorder = AudioRecorder(path)
    recorder.start()
    time.sleep(0.1)
    returned = recorder.stop()
    assert returned == os.fsdecode(path) and type(returned) is str
    assert os.fsencode(returned) == path
    channels, rate, written = read_wav(os.fsdecode(path))
    assert os.path.getsize(path) == 44 + written.nbytes


@pytest.mark.parametrize("path", ["out\0put.wav", b"out\0put.wav"], ids=["str", "bytes"])
def test_path_with_a_nul_is_shown_whole_in_the_error(sound_server, tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    recorder = AudioRecorder(path)
    with pytest.raises(RuntimeError) as raised:
        recorder.start()
    assert str(raised.value) == "Failed to open output file: out\\x00put.wav"
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Windows only (run by the Windows CPython under Wine, scripts/test_windows.sh)

RECORD_UNTIL_TOLD = textwrap.dedent(
    """
    import json, sys, time
    from kelvane import AudioRecorder

    blocks = []
    recorder = AudioRecorder(sys.argv[1], 22050, 1)
    recorder.start_with_callback(lambda block, count, channels, rate: blocks.append((block, channels, rate)))
    print("recording", flush=True)
    sys.stdin.readline()
    time.sleep(0.2)
    recorder.stop()
    with open(sys.argv[2], "wb") as raw:
        raw.write(b"".join(block for block, _, _ in blocks))
    print(json.dumps(sorted({(channels, rate) for _, channels, rate in blocks})))
    """
)


@pytest.mark.skipif(not ON_WINDOWS, reason="Windows only: on Linux every sink format is recorded in-process")
@pytest.mark.parametrize("sink", ["sink_s16_2ch_44k", "sink_s32_6ch_48k"], ids=["s16", "s32_6ch"])
def test_windows_device_is_the_default_sink_at_process_start(sound_server, default_sink, tmp_path, sink):
    # Wine picks the default device when a process first opens its audio driver, so
    # the recording runs in a process started after the default sink was switched.
    # Wine captures 32-bit floats, at a rate of its choosing, in its own channel order:
    # each channel plays a level of its own, and every level must come back on one
    # channel of the recording.
    fmt = default_sink(sink)
    levels = [(channel + 1) / 8 for channel in range(fmt.channels)]
    played = encode(np.tile(levels, fmt.rate // 2), fmt.sample_format)
    path, raw = tmp_path / "out.wav", tmp_path / "blocks.raw"
    child = subprocess.Popen([sys.executable, "-c", RECORD_UNTIL_TOLD, str(path), str(raw)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "recording\n", child.stderr.read()
        sound_server.play(played, sink)
        output, errors = child.communicate("played\n", timeout=SUBPROCESS_TIMEOUT)
    finally:
        child.kill()
    assert child.returncode == 0, errors
    formats = [tuple(entry) for entry in json.loads(output)]
    assert len(formats) == 1 and formats[0][0] == fmt.channels, formats
    rate = formats[0][1]
    print(f"{sink}: Wine recorded {fmt.channels} channels at {rate:.0f} Hz")
    assert rate in (float(fmt.rate), 48000.0)
    delivered = np.frombuffer(raw.read_bytes(), dtype="<f4")
    channels, file_rate, written = read_wav(path)
    assert (channels, file_rate) == (fmt.channels, rate)
    assert_file_holds_what_was_delivered(written, delivered, channels, rate)
    frames = delivered.reshape(-1, fmt.channels)
    for level in levels:
        holding = [captured for captured in range(fmt.channels)
                   if np.count_nonzero(np.abs(frames[:, captured] - level) < 1e-3) > rate // 4]
        assert len(holding) == 1, f"level {level} is on channels {holding}"


@pytest.mark.skipif(not ON_WINDOWS, reason="Windows only: COM apartments")
def test_windows_recorder_made_in_a_single_threaded_apartment(sound_server, tmp_path):
    # A caller whose thread already joined a single-threaded apartment: the recorder
    # cannot join the multithreaded one there and records all the same.
    import ctypes

    ole32 = ctypes.WinDLL("ole32")
    outcome = {}

    def in_apartment():
        joined = ole32.CoInitializeEx(None, 2)  # COINIT_APARTMENTTHREADED
        outcome["joined"] = joined & 0xFFFFFFFF
        try:
            blocks = Blocks()
            recorder = AudioRecorder(str(tmp_path / "out.wav"))
            recorder.start_with_callback(blocks)
            time.sleep(0.3)
            outcome["stopped"] = recorder.stop()
            outcome["samples"] = blocks.samples()
            del recorder
        except Exception as error:
            outcome["error"] = error
        finally:
            ole32.CoUninitialize()

    thread = threading.Thread(target=in_apartment)
    thread.start()
    thread.join(SUBPROCESS_TIMEOUT)
    assert outcome["joined"] == 0, f"CoInitializeEx answered {outcome['joined']:#x}"
    assert "error" not in outcome, outcome.get("error")
    assert outcome["stopped"] == str(tmp_path / "out.wav")
    assert outcome["samples"].size > 0
    channels, rate, written = read_wav(tmp_path / "out.wav")
    assert_file_holds_what_was_delivered(written, outcome["samples"], channels, rate)


@pytest.mark.skipif(not ON_WINDOWS, reason="Windows only: these names are valid on Linux")
@pytest.mark.parametrize("name", ["bad<name.wav", "what?.wav", "pipe|name.wav"])
def test_windows_invalid_file_names_are_named_in_the_error(sound_server, tmp_path, name):
    path = str(tmp_path / name)
    recorder = AudioRecorder(path)
    with pytest.raises(RuntimeError) as raised:
        recorder.start()
    assert str(raised.value) == "Failed to open output file: " + path
    assert not recorder.is_recording()
    assert list(tmp_path.iterdir()) == []
