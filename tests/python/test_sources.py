"""Choosing what to record: a device by id or name, an application by process id or
name (the resolvers, on lists given to them), and, against a private sound server,
recording a chosen output, the microphone and one application's process tree, from
Stream and from the command line."""

import importlib.util
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kelvane
import kelvane.sources
from helpers import assert_comes_back_in_order, decode, encode, find
from kelvane import Device, Stream
from kelvane.applications import Process, resolve_application, running_processes
from kelvane.devices import resolve_device
from kelvane.sources import Source, choose_source
from sound_server import COMMAND_TIMEOUT, DEFAULT_SINK, INPUTS, MICROPHONE, SINKS

# ---------------------------------------------------------------------------
# Resolving a device

SPEAKERS = Device("alsa_output.usb-speakers", "Speakers (USB Audio)", "output", True, 48000, 2)
HEADPHONES = Device("alsa_output.usb-headphones", "Headphones (USB Audio)", "output", False, 44100, 2)
MIC = Device("mic", "Built-in Microphone", "input", True, 48000, 1)
# Its name holds another device's id: that device's id must still win.
DYNAMIC = Device("dyn", "Dynamic Range Monitor", "output", False, 48000, 2)
LISTED = [SPEAKERS, HEADPHONES, DYNAMIC, MIC]


@pytest.mark.parametrize("asked, expected", [
    ("alsa_output.usb-headphones", HEADPHONES),  # an id
    ("mic", MIC),  # an id, though "Dynamic" holds it too
    ("HEADPHONES", HEADPHONES),  # a part of one name, in another case
    ("microphone", MIC),
    (SPEAKERS, SPEAKERS),  # a Device is taken as it is
])
def test_a_device_is_found_by_id_or_by_a_part_of_one_name(asked, expected):
    assert resolve_device(asked, LISTED) == expected


@pytest.mark.parametrize("asked, message, listed", [
    ("usb audio", "device 'usb audio' matches several devices", [SPEAKERS, HEADPHONES]),
    ("piano", "no device 'piano'; the devices are:", LISTED),
])
def test_an_ambiguous_or_unknown_device_lists_the_candidates(asked, message, listed):
    with pytest.raises(ValueError) as raised:
        resolve_device(asked, LISTED)
    text = str(raised.value)
    assert text.startswith(message)
    lines = text.splitlines()[1:]
    assert len(lines) == len(listed)
    for line, device in zip(lines, listed):
        assert line.split(None, 1) == [device.id, device.name]


# ---------------------------------------------------------------------------
# Resolving an application

PROCESSES = [
    Process(1, 0, ("init",)),
    # A browser: a root and two generations of children of the same name.
    Process(100, 1, ("firefox",)),
    Process(101, 100, ("firefox",)),
    Process(102, 101, ("firefox",)),
    # Two players started apart.
    Process(200, 1, ("pacat",)),
    Process(201, 1, ("pacat",)),
    # Known by its executable's name as well as its command name.
    Process(300, 1, ("python3", "player.py")),
]


@pytest.mark.parametrize("asked, pid", [
    (101, 101),  # a running process's id, whatever its place in its tree
    ("firefox", 100),  # the root, whose children share its name
    ("player.py", 300),
])
def test_an_application_is_found_by_id_or_by_its_one_root(asked, pid):
    assert resolve_application(asked, PROCESSES) == pid


@pytest.mark.parametrize("asked, message, listed", [
    ("pacat", "several processes named 'pacat'", [200, 201]),
    ("fire", "no running process is named 'fire'; processes with similar names:", [100, 101, 102]),
    ("chrome", "no running process is named 'chrome', nor has a name containing it", []),
    (999, "no running process has the id 999", []),
])
def test_an_unknown_or_ambiguous_application_lists_the_candidates(asked, message, listed):
    with pytest.raises(ValueError) as raised:
        resolve_application(asked, PROCESSES)
    text = str(raised.value)
    assert text.startswith(message)
    names = {process.pid: process.name for process in PROCESSES}
    assert [line.split() for line in text.splitlines()[1:]] == [[str(pid), names[pid]] for pid in listed]


def test_a_same_named_process_under_another_name_is_a_root_of_its_own():
    # firefox -> sh -> firefox: the second one's parent does not have its name.
    table = PROCESSES + [Process(110, 100, ("sh",)), Process(111, 110, ("firefox",))]
    with pytest.raises(ValueError, match=r"several processes named 'firefox'") as raised:
        resolve_application("firefox", table)
    assert [line.split()[0] for line in str(raised.value).splitlines()[1:]] == ["100", "111"]


# The user's own processes (1000) among other users' (0, 1001) and one whose user is unknown.
SHARED_MACHINE = [
    Process(1, 0, ("init",), user=0),
    Process(400, 1, ("pacat",), user=1001),
    Process(401, 1, ("pacat",), user=1000),
    Process(402, 1, ("paplay",), user=1001),
    Process(403, 1, ("paplayer",), user=None),
    # Another user's same-named parent does not make the user's own process a child.
    Process(410, 1, ("mpv",), user=1001),
    Process(411, 410, ("mpv",), user=1000),
]


@pytest.mark.parametrize("asked, user, pid", [
    ("pacat", 1000, 401),
    ("mpv", 1000, 411),
    ("paplayer", 1000, 403),
    (401, 1000, 401),
    ("paplay", None, 402),  # no user given: every process is a candidate
])
def test_an_application_is_one_of_the_user_s_own_processes(asked, user, pid):
    assert resolve_application(asked, SHARED_MACHINE, user) == pid


@pytest.mark.parametrize("asked, message, listed", [
    ("paplay", "no process of this user is named 'paplay'; processes of other users are", [402]),
    (400, "process 400 runs as another user (user id 1001)", []),
    ("init", "no process of this user is named 'init'; processes of other users are", [1]),
])
def test_another_user_s_process_is_refused_and_named_as_such(asked, message, listed):
    with pytest.raises(ValueError) as raised:
        resolve_application(asked, SHARED_MACHINE, 1000)
    text = str(raised.value)
    assert text.startswith(message)
    assert [int(line.split()[0]) for line in text.splitlines()[1:]] == listed


@pytest.mark.skipif(not hasattr(os, "getuid"), reason="a process list with users")
def test_stream_chooses_among_the_current_user_s_processes(monkeypatch):
    me = os.getuid()
    table = [Process(500, 1, ("paplay",), user=me + 1), Process(501, 1, ("paplay",), user=me)]
    monkeypatch.setattr(kelvane.sources, "running_processes", lambda: table)
    assert choose_source(None, "paplay") == Source("application", "", 501)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_running_processes_include_a_child_by_its_names_and_parent(tmp_path):
    # A command name with blanks and parentheses, as /proc/PID/stat writes it unescaped.
    odd = tmp_path / "a (b) c"
    odd.symlink_to("/bin/sleep")
    child = subprocess.Popen([str(odd), "30"])
    try:
        found = {process.pid: process for process in running_processes()}
        assert child.pid in found
        assert found[child.pid].parent == os.getpid()
        assert found[child.pid].user == os.getuid()
        assert found[1].user == 0  # init is root's
        assert found[child.pid].names[0] == "a (b) c"
        assert "sleep" in found[child.pid].names  # the executable the link leads to
        assert resolve_application(child.pid, list(found.values())) == child.pid
    finally:
        child.kill()
        child.wait()


@pytest.mark.skipif(sys.platform != "win32", reason="reads the Windows process table")
def test_running_processes_include_a_child_by_its_name_and_parent():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(30)"])
    try:
        found = {process.pid: process for process in running_processes()}
        assert child.pid in found
        assert found[child.pid].parent == os.getpid()
        assert os.path.basename(sys.executable).lower() in [name.lower() for name in found[child.pid].names]
        assert resolve_application(child.pid, list(found.values())) == child.pid
    finally:
        child.kill()
        child.wait()


# ---------------------------------------------------------------------------
# What Stream, record and the command line are given


@pytest.fixture
def listed_system(monkeypatch):
    """The devices and processes choose_source sees: LISTED and PROCESSES."""
    monkeypatch.setattr(kelvane.sources, "devices", lambda: LISTED)
    monkeypatch.setattr(kelvane.sources, "running_processes", lambda: PROCESSES)


@pytest.mark.parametrize("device, application, source", [
    (None, None, None),  # the native recorder of the default output, as ever
    ("headphones", None, Source("output", HEADPHONES.id, 0)),
    ("microphone", None, Source("input", "mic", 0)),
    (None, "firefox", Source("application", "", 100)),
    (HEADPHONES, 300, Source("application", HEADPHONES.id, 300)),
])
def test_the_source_chosen(listed_system, device, application, source):
    assert choose_source(device, application) == source


def test_an_application_is_not_recorded_through_an_input(listed_system):
    with pytest.raises(ValueError, match="is an input"):
        choose_source("microphone", "firefox")


def test_stream_resolves_before_anything_is_opened(listed_system, tmp_path):
    path = tmp_path / "out.flac"
    with pytest.raises(ValueError, match="no device 'piano'"):
        Stream(path=path, device="piano")
    with pytest.raises(ValueError, match="several processes named 'pacat'"):
        kelvane.record(1.0, path=path, application="pacat")
    assert not path.exists()


def test_devices_and_device_are_the_package_s_own():
    import kelvane.stream  # noqa: F401  (imports the module kelvane.devices)

    assert callable(kelvane.devices) and kelvane.Device is Device
    assert {"devices", "Device"} <= set(kelvane.__all__)


def run_kelvane(env, *arguments):
    return subprocess.run([sys.executable, "-m", "kelvane", *arguments], env=env, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=COMMAND_TIMEOUT)


def test_command_line_refuses_an_unknown_application(tmp_path):
    result = run_kelvane(os.environ, "record", str(tmp_path / "out.wav"), "--application", "no-such-program-x1")
    assert result.returncode == 2
    assert "no running process is named 'no-such-program-x1'" in result.stderr
    assert not (tmp_path / "out.wav").exists()


# ---------------------------------------------------------------------------
# Against a private sound server

against_the_server = pytest.mark.skipif(
    importlib.util.find_spec("kelvane._kelvane_sources") is None or sys.platform == "win32",
    reason="needs kelvane._kelvane_sources, and plays signals in the background, which the Windows tests' bridge "
           "to the Linux-side server cannot")


def random_levels(rng, seconds, fmt):
    """Interleaved random levels of `seconds` in `fmt`: what is played, and what a
    recording of it gets back (float32)."""
    played = encode(rng.uniform(-0.9, 0.9, round(seconds * fmt.rate) * fmt.channels), fmt.sample_format)
    return played, decode(played, fmt.sample_format)


def read_until(stream, wanted, seconds=10.0):
    """Reads the stream in blocks of 50 ms until `wanted` (interleaved float32) has come
    whole, or `seconds` of audio were read; returns what was read, interleaved."""
    blocks = []
    for _ in range(round(seconds / 0.05)):
        blocks.append(stream.read(stream.samplerate // 20).reshape(-1))
        if find(np.concatenate(blocks[-60:]), wanted) >= 0:
            break
    return np.concatenate(blocks)


@against_the_server
def test_devices_lists_the_sinks_and_the_microphone(sound_server):
    listed = kelvane.devices()
    outputs = [device for device in listed if device.kind == "output"]
    assert listed[:len(outputs)] == outputs, "the outputs come first"
    assert {device.id: (device.samplerate, device.channels, device.is_default) for device in outputs} == {
        name: (fmt.rate, fmt.channels, name == DEFAULT_SINK) for name, fmt in sound_server.sinks.items()}
    inputs = listed[len(outputs):]
    mic = INPUTS[MICROPHONE]
    assert [(device.id, device.name, device.kind, device.samplerate, device.channels, device.is_default)
            for device in inputs] == [(MICROPHONE, mic.description, "input", mic.format.rate, mic.format.channels,
                                       True)], "only the microphone: no monitor of a sink"


@against_the_server
def test_a_chosen_output_gives_its_own_signal_only(sound_server):
    chosen = "sink_s32_6ch_48k"  # not the default sink, at the rate every server runs it at
    fmt, default = sound_server.sinks[chosen], sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(21)
    lead_in, _ = random_levels(rng, 0.2, fmt)
    played, pattern = random_levels(rng, 0.5, fmt)
    elsewhere, other = random_levels(rng, 0.7, default)
    with Stream(device=chosen) as stream:
        assert (stream.device_samplerate, stream.device_channels) == (fmt.rate, fmt.channels)
        players = [sound_server.play(lead_in + played, chosen, wait=False),
                   sound_server.play(elsewhere, DEFAULT_SINK, wait=False)]
        received = read_until(stream, pattern[-64 * fmt.channels:])
        for player in players:
            player.communicate(timeout=COMMAND_TIMEOUT)
    assert_comes_back_in_order(received, pattern, sound_server.traits, fmt.rate, fmt.channels)
    assert find(received, other[:64 * default.channels]) < 0, "the default sink's signal came in"


@pytest.mark.skipif(sys.platform == "win32", reason="feeds the microphone and records it with parec beside the "
                    "test, which the Windows tests' bridge to the Linux-side server cannot")
def test_the_servers_microphone_captures_what_it_is_fed(sound_server, tmp_path):
    # The fixture's own check, with parec: what the next test finds missing is then ours.
    fmt = INPUTS[MICROPHONE].format
    rng = np.random.default_rng(20)
    lead_in, _ = random_levels(rng, 0.2, fmt)
    played, pattern = random_levels(rng, 0.5, fmt)
    path = tmp_path / "parec.raw"

    def recorded():
        raw = path.read_bytes()
        return decode(raw[:len(raw) - len(raw) % 4], fmt.sample_format)  # whole float32 samples

    with sound_server.microphone() as microphone:
        witness = sound_server.record_input(MICROPHONE, path)
        microphone.feed(lead_in + played)
        deadline = time.monotonic() + COMMAND_TIMEOUT
        while find(recorded(), pattern[-64 * fmt.channels:]) < 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        witness.terminate()
        witness.communicate(timeout=COMMAND_TIMEOUT)
    received = recorded()
    assert_comes_back_in_order(received, pattern, sound_server.traits, fmt.rate, fmt.channels)


@against_the_server
def test_the_microphone_gives_what_it_is_fed(sound_server):
    fmt = INPUTS[MICROPHONE].format
    rng = np.random.default_rng(22)
    lead_in, _ = random_levels(rng, 0.2, fmt)
    played, pattern = random_levels(rng, 0.5, fmt)
    with sound_server.microphone() as microphone, Stream(device="microphone") as stream:
        assert (stream.device_samplerate, stream.device_channels) == (fmt.rate, fmt.channels)
        feeding = threading.Thread(target=microphone.feed, args=(lead_in + played,))
        feeding.start()
        received = read_until(stream, pattern[-64 * fmt.channels:])
        feeding.join()
    assert_comes_back_in_order(received, pattern, sound_server.traits, fmt.rate, fmt.channels)


class FifoPlayer:
    """A player (pacat, run by the caller) that reads its samples from a fifo: random
    levels until `play` is called, so that it sounds from before a recording starts,
    then the given samples, then it ends."""

    def __init__(self, directory: pathlib.Path, name: str, fmt, seed: int):
        self.fifo = directory / f"{name}.fifo"
        os.mkfifo(self.fifo)
        self._format = fmt
        self._rng = np.random.default_rng(seed)
        self._last: bytes | None = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._write, name=name, daemon=True)
        self._thread.start()

    def play(self, data: bytes) -> None:
        """Plays `data` after what is playing now; returns once it is all with the player."""
        self._last = data
        self._ready.set()
        self._thread.join(COMMAND_TIMEOUT)

    def _write(self) -> None:
        # Opening waits for the player; each write waits until it has room. What a new
        # player plays first may be lost on the way: 0.2 s lead in whatever follows.
        try:
            with open(self.fifo, "wb") as fifo:
                fifo.write(random_levels(self._rng, 0.2, self._format)[0])
                while not self._ready.is_set():
                    fifo.write(random_levels(self._rng, 0.05, self._format)[0])
                fifo.write(self._last)
        except BrokenPipeError:  # the player was ended first (a failed test)
            pass


@against_the_server
@pytest.mark.parametrize("program, chosen_by", [
    ("pacat", "pid"),
    # A native PipeWire program: only its sink input's client names its process.
    ("pw-cat", "pid"),
    ("pw-cat", "name"),
])
def test_an_application_gives_its_own_signal_only(sound_server, tmp_path, program, chosen_by):
    if program == "pw-cat" and sound_server.kind == "pulseaudio":
        pytest.skip("pw-cat plays only on a PipeWire server")
    fmt = sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(23)
    feeds = [FifoPlayer(tmp_path, f"player{i}", fmt, seed=i) for i in range(2)]
    name, pw_cat = program, "pw-cat"
    if chosen_by == "name":
        # A copy of pw-cat named after this process, since any other pw-cat on the
        # machine (a test beside this one, on another pytest worker or against another
        # server) has the same name; at most 15 characters, as a command name is kept.
        name = f"{program}-{os.getpid()}"
        pw_cat = tmp_path / name
        shutil.copy(shutil.which(program), pw_cat)
    # The other player is always pacat: a name chooses the recorded one alone.
    commands = [sound_server.native_player_command(feeds[0].fifo, program=pw_cat) if program == "pw-cat"
                else sound_server.player_command(feeds[0].fifo), sound_server.player_command(feeds[1].fifo)]
    players = [subprocess.Popen(command, env=sound_server.env, stdin=subprocess.DEVNULL) for command in commands]
    try:
        signals = [random_levels(rng, 0.5, fmt) for _ in feeds]
        with Stream(application=players[0].pid if chosen_by == "pid" else name) as stream:
            for feed, (played, _) in zip(feeds, signals):
                threading.Thread(target=feed.play, args=(played,)).start()
            ours, theirs = signals[0][1], signals[1][1]
            received = read_until(stream, ours[-64 * fmt.channels:])
        assert_comes_back_in_order(received, ours, sound_server.traits, fmt.rate, fmt.channels)
        assert find(received, theirs[:64 * fmt.channels]) < 0, "the other player's signal came in"
    finally:
        for player in players:
            player.terminate()
            player.wait(timeout=COMMAND_TIMEOUT)


@against_the_server
def test_an_application_s_players_that_start_late_or_end_early_are_recorded(sound_server, tmp_path):
    # The application is a shell; its first player sounds from before the recording and
    # ends in the middle of it, its second starts once the recording runs.
    fmt = sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(24)
    early, late = FifoPlayer(tmp_path, "early", fmt, seed=5), FifoPlayer(tmp_path, "late", fmt, seed=6)
    script = (f"{subprocess.list2cmdline(sound_server.player_command(early.fifo))}; read go; "
              f"{subprocess.list2cmdline(sound_server.player_command(late.fifo))}; wait")
    shell = subprocess.Popen(["sh", "-c", script], env=sound_server.env, stdin=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        (first, first_back), (second, second_back) = random_levels(rng, 0.5, fmt), random_levels(rng, 0.5, fmt)
        with Stream(application=shell.pid) as stream:
            early.play(first)
            received = [read_until(stream, first_back[-64 * fmt.channels:])]
            shell.stdin.write("go\n")
            shell.stdin.flush()
            threading.Thread(target=late.play, args=(second,)).start()
            received.append(read_until(stream, second_back[-64 * fmt.channels:]))
        received = np.concatenate(received)
        assert_comes_back_in_order(received, first_back, sound_server.traits, fmt.rate, fmt.channels)
        assert_comes_back_in_order(received, second_back, sound_server.traits, fmt.rate, fmt.channels)
    finally:
        shell.stdin.close()
        if shell.poll() is None:  # a failure left its players playing
            os.killpg(shell.pid, signal.SIGTERM)
        shell.wait(timeout=COMMAND_TIMEOUT)


@against_the_server
def test_command_line_lists_devices_and_records_a_chosen_one(sound_server, tmp_path):
    listing = run_kelvane(sound_server.env, "devices")
    assert listing.returncode == 0, listing.stderr
    rows = [line.split() for line in listing.stdout.splitlines()]
    by_id = {row[0]: row for row in rows}
    assert set(by_id) == set(SINKS) | {MICROPHONE}
    assert by_id[DEFAULT_SINK][1:6] == ["output", "*", "48000", "Hz", "2"]
    assert by_id["sink_s32_6ch_48k"][1:5] == ["output", "48000", "Hz", "6"]
    assert by_id[MICROPHONE][1:3] == ["input", "*"] and by_id[MICROPHONE][-1] == INPUTS[MICROPHONE].description

    path = tmp_path / "out.wav"
    recorded = run_kelvane(sound_server.env, "record", str(path), "--seconds", "0.5", "--device", "sink_s32_6ch_48k")
    assert recorded.returncode == 0, recorded.stderr
    assert "channels     6" in recorded.stdout

    refused = run_kelvane(sound_server.env, "record", str(tmp_path / "no.wav"), "--device", "no-such-device")
    assert refused.returncode == 2
    assert "no device 'no-such-device'; the devices are:" in refused.stderr
    assert all(name in refused.stderr for name in SINKS)
    assert not (tmp_path / "no.wav").exists()


@against_the_server
def test_stream_tells_how_many_of_the_application_s_streams_it_records(sound_server, tmp_path):
    # A shell that plays nothing until told, then two players at once, which end when
    # what they play has run out.
    fmt = sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(25)
    feeds = [FifoPlayer(tmp_path, f"counted{i}", fmt, seed=10 + i) for i in range(2)]
    players = " & ".join(subprocess.list2cmdline(sound_server.player_command(feed.fifo)) for feed in feeds)
    shell = subprocess.Popen(["sh", "-c", f"read go; {players} & wait"], env=sound_server.env,
                             stdin=subprocess.PIPE, text=True, start_new_session=True)

    def counted_while_reading(expected):
        for _ in range(200):
            stream.read(stream.samplerate // 20)
            if stream.application_streams == expected:
                return True
        return False

    try:
        with Stream(application=shell.pid) as stream:
            assert counted_while_reading(0)
            stream.read(stream.samplerate // 2)
            assert stream.application_streams == 0, "a stream counted before anything played"
            shell.stdin.write("go\n")
            shell.stdin.flush()
            assert counted_while_reading(2), f"{stream.application_streams} streams counted of the 2 playing"
            for feed in feeds:
                feed.play(random_levels(rng, 0.1, fmt)[0])
            assert shell.wait(timeout=COMMAND_TIMEOUT) == 0
            assert counted_while_reading(0), f"{stream.application_streams} streams counted after they ended"
        assert stream.application_streams is None
    finally:
        shell.stdin.close()
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGTERM)
            shell.wait(timeout=COMMAND_TIMEOUT)


WAITING = "waiting for the application's sound"


@against_the_server
@pytest.mark.parametrize("suffix", [".wav", ".flac"])  # the native recorder's file, and a converted one
@pytest.mark.parametrize("plays", [False, True])
def test_command_line_meter_says_while_the_application_plays_nothing(sound_server, tmp_path, suffix, plays):
    fmt = sound_server.sinks[DEFAULT_SINK]
    rng = np.random.default_rng(26)
    played = tmp_path / "played.raw"
    played.write_bytes(random_levels(rng, 8.0, fmt)[0])
    program = subprocess.Popen(sound_server.player_command(played) if plays else ["sleep", "30"], env=sound_server.env,
                               stdin=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # the player's stream is there before the recording starts
        result = run_kelvane(sound_server.env, "record", str(tmp_path / f"out{suffix}"), "--seconds", "2.5",
                             "--application", str(program.pid))
    finally:
        program.kill()
        program.wait(timeout=COMMAND_TIMEOUT)
    assert result.returncode == 0, result.stderr
    meter = [line for line in result.stdout.splitlines() if " dBFS" in line]
    assert len(meter) >= 2, result.stdout
    assert all(line.endswith(WAITING) != plays for line in meter), result.stdout
