"""kelvane._kelvane_sources from the installed Windows wheel, under Wine (run by
scripts/test_windows.sh): the devices as Wine's audio driver presents the private
server's sinks and sources, a chosen output and an input recorded exactly, and the
per-application capture that Wine does not offer.
"""

import ast
import json
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from helpers import find
from sound_server import DEFAULT_SINK, listed_formats

pytestmark = pytest.mark.skipif(sys.platform != "win32", reason="Windows only: Wine's Core Audio")

if sys.platform == "win32":
    from kelvane import _kelvane_sources as sources

# The order of the channels in Wine's (and Windows') frames, by the server's names.
WINDOWS_CHANNEL_ORDER = ["mono", "front-left", "front-right", "front-center", "lfe", "rear-left", "rear-right"]
SUBPROCESS_TIMEOUT = 120

# Wine's endpoint ids: the flow (0 render, 1 capture) and a GUID of its own per device.
OUTPUT_ID = re.compile(r"^\{0\.0\.0\.00000000\}\.\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")
INPUT_ID = re.compile(r"^\{0\.0\.1\.00000000\}\.\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$")


def server_devices(sound_server, kind):
    """(description, rate, channels, name) of each of the server's sinks or sources: the
    descriptions from pactl's JSON listing, the formats from its short one."""
    descriptions = {device["name"]: device["description"]
                    for device in json.loads(sound_server.pactl("--format=json", "list", kind))}
    formats = listed_formats(sound_server.pactl("list", "short", kind))
    return sorted((descriptions[name], rate, channels, name) for name, (_, rate, channels) in formats.items())


def check_flow(rows, devices, id_pattern, driver_name):
    """Wine shows each server device with its description and format, and one device of
    its own, the only default, which stands for the server's default."""
    assert all(id_pattern.match(row[0]) for row in rows), rows
    assert len({row[0] for row in rows}) == len(rows), "ids are unique"
    shown = sorted((row[1], row[4], row[5]) for row in rows if row[1] != driver_name)
    assert shown == sorted((description, rate, channels) for description, rate, channels, _ in devices)
    defaults = [row for row in rows if row[3]]
    assert [row[1] for row in defaults] == [driver_name]


def recorded_samples(recorder, settle_seconds, play):
    """Starts `recorder` with a callback, runs `play` (which returns once everything
    played), waits `settle_seconds` for the last packets, stops, and returns every float
    the callback got."""
    blocks = []
    lock = threading.Lock()

    def keep(data, sample_count, channels, rate):
        with lock:
            blocks.append(bytes(data))

    recorder.start_with_callback(keep)
    try:
        time.sleep(0.3)
        play()
        time.sleep(settle_seconds)
    finally:
        recorder.stop()
    with lock:
        return np.frombuffer(b"".join(blocks), dtype="<f4")


def test_devices_are_the_servers_sinks_as_outputs_and_sources_as_inputs(sound_server):
    rows = sources.list_devices()
    kinds = [row[2] for row in rows]
    assert kinds == sorted(kinds, key=lambda kind: kind != "output"), "outputs first"
    outputs = [row for row in rows if row[2] == "output"]
    inputs = [row for row in rows if row[2] == "input"]
    check_flow(outputs, server_devices(sound_server, "sinks"), OUTPUT_ID, "PulseAudio Output")
    # The server's sources are the sinks' monitors (and any microphone it has).
    check_flow(inputs, server_devices(sound_server, "sources"), INPUT_ID, "PulseAudio Input")
    default_sink = sound_server.sinks[DEFAULT_SINK]
    default_output = next(row for row in outputs if row[3])
    assert default_output[4:] == (default_sink.rate, default_sink.channels)


def channel_names(sound_server, sink):
    """The sink's channels as the server names them, in the sink's order."""
    listed = json.loads(sound_server.pactl("--format=json", "list", "sinks"))
    return next(device["channel_map"] for device in listed if device["name"] == sink).split(",")


def played_and_expected(sink_format, names, frames, rng):
    """Random samples in the sink's own format, and the floats Wine gives for them: the
    server converts integers to Wine's float (dividing by 2^15 or 2^31, exact for these
    values), and Wine orders the channels as Windows does."""
    count = frames * sink_format.channels
    if sink_format.sample_format == "float32le":
        played = rng.uniform(-0.9, 0.9, count).astype("<f4")
        floats = played
    elif sink_format.sample_format == "s16le":
        played = rng.integers(-32768, 32768, count).astype("<i2")
        floats = (played / 2.0**15).astype("<f4")
    else:
        # Whole multiples of 2^16, which a float holds exactly.
        played = (rng.integers(-32768, 32768, count).astype("<i4") << 16).astype("<i4")
        floats = (played / 2.0**31).astype("<f4")
    order = sorted(range(len(names)), key=lambda channel: WINDOWS_CHANNEL_ORDER.index(names[channel]))
    return played, np.ascontiguousarray(floats.reshape(frames, -1)[:, order]).ravel()


# Sinks other than the default, each with a format no other sink has, so that its output
# can be told from the others by format alone (Wine names every null sink alike).
@pytest.mark.parametrize("sink", ["sink_f32_1ch_44k", "sink_s16_2ch_44k", "sink_s32_6ch_48k"])
def test_a_chosen_output_records_what_plays_there_exactly(sound_server, sink):
    fmt = sound_server.sinks[sink]
    matching = [row for row in sources.list_devices()
                if row[2] == "output" and row[4:] == (fmt.rate, fmt.channels)]
    assert len(matching) == 1, matching
    names = channel_names(sound_server, sink)
    rng = np.random.default_rng(29)
    lead_in, _ = played_and_expected(fmt, names, fmt.rate // 5, rng)
    pattern, expected = played_and_expected(fmt, names, fmt.rate // 2, rng)

    recorder = sources.SourceRecorder("", "output", matching[0][0])
    received = recorded_samples(
        recorder, 0.5, lambda: sound_server.play(lead_in.tobytes() + pattern.tobytes(), sink=sink))
    at = find(received, expected)
    assert at >= 0, "the pattern played into the chosen sink did not come back unchanged"
    assert at % fmt.channels == 0, "channels came back shifted"


@pytest.fixture
def microphone(sound_server):
    """A pipe source on the server for one test: (its name, the FIFO that feeds it, its
    rate, its channels)."""
    name, rate, channels = "kelvane_wine_mic", 48000, 1
    fifo = f"/tmp/kelvane-wine-mic-{os.getpid()}-{time.monotonic_ns()}"
    index = sound_server.pactl(
        "load-module", "module-pipe-source", f"source_name={name}", f"file={fifo}",
        "format=float32le", f"rate={rate}", f"channels={channels}").strip()
    try:
        yield name, fifo, rate, channels
    finally:
        sound_server.pactl("unload-module", index)


# Wine's driver lists the server's devices once per process: a source loaded by the
# test is seen by a process started after it. This one records the input of that name
# between two lines on its standard input and writes the samples it got to a file.
INPUT_RECORDER = """
import sys
import threading

from kelvane import _kelvane_sources as sources

description, path = sys.argv[1:]
rows = [row for row in sources.list_devices() if row[2] == "input" and row[1] == description]
print(repr(rows), flush=True)
if len(rows) != 1:
    sys.exit(1)
blocks = []
lock = threading.Lock()

def keep(data, sample_count, channels, rate):
    with lock:
        blocks.append(bytes(data))

recorder = sources.SourceRecorder("", "input", rows[0][0])
recorder.start_with_callback(keep)
sys.stdin.readline()
recorder.stop()
with open(path, "wb") as file, lock:
    file.write(b"".join(blocks))
"""


def test_an_input_records_what_its_source_is_fed_exactly(sound_server, microphone, tmp_path):
    name, fifo, rate, channels = microphone
    description = next(description for description, _, _, source in server_devices(sound_server, "sources")
                       if source == name)
    rng = np.random.default_rng(31)
    lead_in = rng.uniform(-0.9, 0.9, rate // 5 * channels).astype("<f4")
    pattern = rng.uniform(-0.9, 0.9, rate // 2 * channels).astype("<f4")
    path = tmp_path / "input.raw"

    with subprocess.Popen([sys.executable, "-c", INPUT_RECORDER, description, str(path)],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as child:
        try:
            listed = child.stdout.readline()
            rows = ast.literal_eval(listed) if listed else []
            assert len(rows) == 1, listed
            assert rows[0][3:] == (False, rate, channels), "not the default input, in the source's format"
            time.sleep(0.3)
            sound_server.feed(fifo, lead_in.tobytes() + pattern.tobytes())
            time.sleep(1.0)
            child.stdin.write("stop\n")
            child.stdin.flush()
            assert child.wait(timeout=SUBPROCESS_TIMEOUT) == 0
        finally:
            if child.poll() is None:
                child.kill()
    received = np.fromfile(path, dtype="<f4")
    assert find(received, pattern) >= 0, "the pattern fed into the source did not come back unchanged"


def test_application_capture_is_not_offered_by_wine(sound_server):
    recorder = sources.SourceRecorder("", "application", process_id=os.getpid())
    with pytest.raises(RuntimeError, match="^Failed to activate per-application capture: the system offers none$"):
        recorder.start()
    assert not recorder.is_recording()
