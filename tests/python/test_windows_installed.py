"""The package as a Windows user installs it. Under the Windows CPython (in Wine, run by
scripts/test_windows.sh) kelvane comes from the Windows wheel that the host's pip
installed, with its `resample` extra, into the only directory the interpreter imports
packages from; it records through `Stream`, `record()` with soxr, and the command line.
"""

import importlib
import importlib.metadata
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import soundfile

import kelvane
from helpers import find, read_wav
from sound_server import DEFAULT_SINK, INPUTS, MICROPHONE

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="Windows only: the installed Windows wheel")

SUBPROCESS_TIMEOUT = 120


def test_kelvane_is_imported_from_the_installed_wheel():
    site = os.environ.get("KELVANE_INSTALLED_SITE")
    if not site:
        pytest.skip("run through scripts/test_windows.sh, which names the directory the wheel was installed into")
    # Wine shows the host's / as drive Z:.
    installed = pathlib.PureWindowsPath("Z:" + site.replace("/", "\\"))
    package = pathlib.PureWindowsPath(kelvane.__file__).parent
    assert str(package).lower() == str(installed / "kelvane").lower()
    # Installed by pip from the wheel: its metadata and file list came along.
    distribution = importlib.metadata.distribution("kelvane")
    assert distribution.version == kelvane.__version__
    for module in (kelvane._kelvane_native, *map(importlib.import_module, ("kelvane._kelvane_sources",
                                                                          "kelvane._kelvane_runtime"))):
        native = pathlib.PureWindowsPath(module.__file__)
        assert str(native.parent).lower() == str(package).lower()
        assert native.name == module.__name__.rpartition(".")[2] + ".cp312-win_amd64.pyd"
        assert any(str(file).endswith(native.name) for file in distribution.files or [])
    assert "License-Expression: MIT" in (distribution.read_text("METADATA") or "").splitlines()
    assert any(str(file).endswith("licenses/LICENSE") for file in distribution.files or [])


def test_stream_in_the_device_format_gets_a_played_pattern_exactly(sound_server):
    fmt = sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(23)
    lead_in = rng.uniform(-0.9, 0.9, fmt.rate // 5 * fmt.channels).astype("<f4")
    pattern = rng.uniform(-0.9, 0.9, fmt.rate // 2 * fmt.channels).astype("<f4")
    tail = pattern[-64 * fmt.channels:]
    blocks = []
    with kelvane.Stream() as stream:
        assert (stream.samplerate, stream.channels) == (fmt.rate, fmt.channels)
        # The bridge plays to the end; the stream's queue holds what comes meanwhile.
        sound_server.play(lead_in.tobytes() + pattern.tobytes())
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            blocks.append(stream.read(stream.samplerate // 10))
            if find(np.concatenate(blocks).ravel(), tail) >= 0:
                break
    received = np.concatenate(blocks).ravel()
    assert received.dtype == np.float32
    at = find(received, pattern)
    assert at >= 0, "the played pattern did not come back unchanged"
    assert at % fmt.channels == 0, "channels came back shifted"


def dominant_frequency(samples: np.ndarray, rate: int) -> float:
    spectrum = np.abs(np.fft.rfft(samples * np.hanning(len(samples))))
    return float(np.fft.rfftfreq(len(samples), 1 / rate)[np.argmax(spectrum)])


def test_stream_with_the_microphone_records_both_sides(sound_server):
    # The system side through Wine's loopback of the default output, the microphone
    # through Wine's default input: the server's pipe source, fed on the Linux side.
    fmt = sound_server.sinks[DEFAULT_SINK]
    microphone_format = INPUTS[MICROPHONE].format
    rng = np.random.default_rng(37)
    lead_in = rng.uniform(-0.9, 0.9, fmt.rate // 5 * fmt.channels).astype("<f4")
    pattern = rng.uniform(-0.9, 0.9, fmt.rate // 2 * fmt.channels).astype("<f4")
    # A tone on the microphone: the timeline may resample it (to the output's clock),
    # which keeps a tone, not a pattern bit for bit.
    seconds = 1.0
    t = np.arange(round(seconds * microphone_format.rate)) / microphone_format.rate
    fed = np.repeat((0.5 * np.sin(2 * np.pi * 750 * t)).astype("<f4"), microphone_format.channels)
    blocks = []
    with sound_server.microphone() as microphone, kelvane.Stream(microphone=True) as stream:
        began = time.monotonic()
        system = list(range(fmt.channels))
        assert stream.tracks == {"system": system,
                                 "microphone": list(range(fmt.channels, fmt.channels + microphone_format.channels))}
        assert stream.samplerate == fmt.rate
        microphone.feed(fed.tobytes())
        sound_server.play(lead_in.tobytes() + pattern.tobytes())
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            blocks.append(stream.read(stream.samplerate // 10))
            if find(np.ascontiguousarray(np.concatenate(blocks)[:, system]).ravel(), pattern[-64 * fmt.channels:]) >= 0:
                break
        # Frame 0's capture time, on the clock of time.monotonic(): a little before start().
        assert stream.start_time is not None
        print(f"frame 0 captured {(began - stream.start_time) * 1000:.1f} ms before start() returned")
        assert began - 1.0 < stream.start_time < began
    received = np.concatenate(blocks)
    system_track = np.ascontiguousarray(received[:, system]).ravel()
    # The system side's frames are the timeline's: the pattern comes back bit for bit.
    at = find(system_track, pattern)
    assert at >= 0, "the pattern played into the sink did not come back unchanged in the system's track"
    assert at % fmt.channels == 0, "channels came back shifted"
    # The tone fed into the microphone is in its track (each channel), and only there.
    microphone_track = received[:, stream.tracks["microphone"]].astype(np.float64)
    loud = np.flatnonzero(np.abs(microphone_track[:, 0]) > 0.25)
    assert len(loud) > 0.5 * seconds * fmt.rate, "the tone fed into the microphone did not come through"
    heard = microphone_track[loud[0]:loud[-1]]
    for channel in range(microphone_format.channels):
        assert abs(dominant_frequency(heard[:, channel], fmt.rate) - 750) < 5
        assert np.percentile(np.abs(heard[:, channel]), 99.5) == pytest.approx(0.5, abs=0.02)
    assert find(np.ascontiguousarray(received[:, stream.tracks["microphone"]]).ravel(), pattern[:64]) < 0


def test_record_resamples_to_16k_mono_with_soxr(sound_server):
    fmt = sound_server.sinks[DEFAULT_SINK]
    seconds = 3
    tone = (0.5 * np.sin(2 * np.pi * 1000 * np.arange(seconds * fmt.rate) / fmt.rate)).astype("<f4")
    player = threading.Thread(target=sound_server.play, args=(np.repeat(tone, fmt.channels).tobytes(),))
    player.start()
    try:
        time.sleep(0.5)  # well into the tone, which plays for three seconds
        data, rate = kelvane.record(1.0, samplerate=16000, channels=1)
    finally:
        player.join(timeout=SUBPROCESS_TIMEOUT)
    assert rate == 16000
    assert data.shape == (16000, 1) and data.dtype == np.float32
    # Both channels carry the tone alike, so their mean is the tone: half scale, 1 kHz.
    assert np.count_nonzero(np.abs(data[:, 0]) > 0.05) > 8000, "the tone did not come through"
    assert 0.45 < np.abs(data).max() < 0.55
    assert abs(dominant_frequency(data[:, 0], rate) - 1000) < 5


@pytest.mark.parametrize("name", ["out.wav", "out.flac"], ids=["native_wav", "flac_through_soundfile"])
def test_command_line_records_a_file(sound_server, tmp_path, name):
    fmt = sound_server.sinks[DEFAULT_SINK]
    path = tmp_path / name
    result = subprocess.run(
        [sys.executable, "-m", "kelvane", "record", str(path), "--seconds", "1"],
        capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    assert "duration" in result.stdout
    info = soundfile.info(path)
    assert (info.samplerate, info.channels) == (fmt.rate, fmt.channels)
    if path.suffix == ".wav":
        # The native recorder: what came in one second of wall time, give or take the start.
        assert read_wav(path).samples.size == info.frames * info.channels
        assert 0.5 * fmt.rate <= info.frames <= 2 * fmt.rate
    else:
        # A converted recording holds exactly the seconds asked for.
        assert info.frames == fmt.rate
