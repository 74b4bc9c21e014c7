"""The arguments of Stream, record() and the command line: a refused value is a
TypeError or ValueError naming the argument, raised before anything is opened (a file
that was there stays as it was, no new one appears); integers of any type, bytes and
PathLike paths, and names that are not in the file system's encoding are taken."""

import math
import os
import pathlib
import sys
from fractions import Fraction

import numpy as np
import pytest
import soundfile
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kelvane
from helpers import run_command_line
from kelvane import Stream
from kelvane.audio_file import AudioFileWriter, file_format
from kelvane.__main__ import main
from sound_server import DEFAULT_SINK, SINKS

DEFAULT = SINKS[DEFAULT_SINK]

PRECIOUS = b"precious\n"

# A file name that is not UTF-8, as Python gives it (os.fsdecode): a str with a
# surrogate escape. Windows names are Unicode, where every name decodes.
UNDECODABLE = pytest.mark.skipif(sys.platform == "win32", reason="Windows file names are Unicode")


def undecodable(name):
    return name.decode("utf-8", "surrogateescape")


@pytest.fixture
def directory_with_notes(tmp_path, monkeypatch):
    """The current directory, holding one file, notes.wav, that a recording must not
    touch."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "notes.wav").write_bytes(PRECIOUS)
    return tmp_path


def assert_only_the_notes(directory):
    assert os.listdir(directory) == ["notes.wav"]
    assert (directory / "notes.wav").read_bytes() == PRECIOUS


def record(**arguments):
    return kelvane.record(arguments.pop("seconds", 0.2), **arguments)


def audio_file_writer(path):
    """Writes an empty converted file at `path`."""
    AudioFileWriter(path, 48000, 2, file_format("x.ogg")).close()


# An output, as kelvane.devices() lists it: not a microphone.
AN_OUTPUT = kelvane.Device(DEFAULT_SINK, "Null Output", "output", True, DEFAULT.rate, DEFAULT.channels)


def refused(call, error, named, id, **arguments):
    """A case: `call(**arguments)` raises `error`, whose message names `named`."""
    return pytest.param(call, arguments, error, named, id=f"{call.__name__}-{named}-{id}")


REFUSED = [
    refused(record, ValueError, "path", "nul-before-ogg", path="notes.wav\0.ogg"),
    refused(record, ValueError, "path", "nul-before-flac", path="notes.wav\0.flac"),
    refused(record, ValueError, "path", "nul-at-end", path="notes.wav\0"),
    refused(record, ValueError, "path", "nul-in-bytes", path=b"notes.wav\0.ogg"),
    refused(record, ValueError, "path", "nul-in-path-like", path=pathlib.Path("notes.wav\0.opus")),
    refused(record, ValueError, "path", "empty-with-format", path="", format="wav"),
    refused(record, ValueError, "path", "empty-bytes", path=b""),
    refused(record, TypeError, "path", "int", path=3),
    refused(audio_file_writer, ValueError, "path", "nul-before-ogg", path="notes.wav\0.ogg"),
    refused(record, ValueError, "seconds", "inf-with-file", seconds=math.inf, path="x.flac"),
    refused(record, ValueError, "seconds", "1e300", seconds=1e300),
    refused(record, ValueError, "seconds", "beyond-float", seconds=10**400),
    refused(record, ValueError, "seconds", "nan", seconds=math.nan),
    refused(record, ValueError, "seconds", "negative", seconds=-0.5, path="x.wav"),
    refused(record, TypeError, "seconds", "str", seconds="5"),
    refused(record, TypeError, "seconds", "bool", seconds=True),
    refused(record, TypeError, "seconds", "none", seconds=None),
    refused(record, TypeError, "channels", "bool", channels=True, path="x.wav"),
    refused(record, TypeError, "samplerate", "numpy-float", samplerate=np.float64(16000)),
    refused(record, TypeError, "format", "int", format=1, path="x.wav"),
    refused(Stream, TypeError, "format", "int", path="a.wav", format=1),
    refused(Stream, TypeError, "subtype", "bytes", path="a.flac", subtype=b"PCM_24"),
    refused(Stream, ValueError, "subtype", "not-in-format", path="a.flac", subtype="VORBIS"),
    refused(Stream, ValueError, "max_queue_seconds", "beyond-float", max_queue_seconds=10**400),
    refused(Stream, ValueError, "max_queue_seconds", "nan", max_queue_seconds=math.nan),
    refused(Stream, TypeError, "max_queue_seconds", "str", max_queue_seconds="10"),
    refused(Stream, TypeError, "channels", "bool", channels=True),
    refused(Stream, TypeError, "channels", "float", channels=2.0),
    refused(Stream, TypeError, "channels", "str", channels="2"),
    refused(Stream, ValueError, "channels", "numpy-zero", channels=np.int64(0)),
    refused(Stream, TypeError, "samplerate", "bool", samplerate=True),
    refused(Stream, ValueError, "samplerate", "huge", samplerate=10**400),
    refused(Stream, TypeError, "blocksize", "bool", blocksize=False),
    refused(Stream, ValueError, "blocksize", "numpy-negative", blocksize=np.int32(-1)),
    refused(Stream, TypeError, "application", "bool", application=True),
    refused(Stream, TypeError, "application", "float", application=1.5),
    refused(Stream, ValueError, "application", "empty", application=""),
    refused(Stream, ValueError, "application", "zero", application=0),
    refused(Stream, ValueError, "microphone", "an-output-named", microphone=DEFAULT_SINK),
    refused(Stream, ValueError, "microphone", "an-output-device", microphone=AN_OUTPUT),
    refused(Stream, ValueError, "microphone", "naming-nothing", microphone="piano"),
    refused(record, ValueError, "microphone", "naming-nothing", microphone="piano", path="x.wav"),
    refused(Stream, TypeError, "microphone", "int", microphone=1),
    refused(Stream, TypeError, "mix", "int", microphone=True, mix=1),
    refused(Stream, ValueError, "mix", "without-microphone", mix=True),
    refused(record, ValueError, "mix", "without-microphone", mix=True, path="x.flac"),
]


@pytest.mark.parametrize("call, arguments, error, named", REFUSED)
def test_refused_before_anything_is_opened(sound_server, directory_with_notes, call, arguments, error, named):
    with pytest.raises(error) as raised:
        call(**arguments)
    assert named in str(raised.value)
    assert_only_the_notes(directory_with_notes)


# Any value of any kind for one argument: the Stream is made, or refused with a
# TypeError or ValueError naming the argument. (A Stream reaches no server and opens
# nothing until it starts.)
ANY_VALUE = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=-2**63, max_value=2**63 - 1).map(np.int64),
    st.floats(), st.floats(width=32).map(np.float32), st.fractions(), st.text(), st.binary(),
    st.binary().map(undecodable), st.lists(st.integers(), max_size=2),
)
CHECKED = ["samplerate", "channels", "blocksize", "max_queue_seconds", "format", "subtype", "path", "application"]


def names_the_argument(message, name):
    # A path's format is told from its suffix; an application's name is looked up
    # among the running processes: those messages quote the value.
    return name in message or message.startswith(("cannot tell the file format", "no running process"))


@settings(max_examples=400, deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(name=st.sampled_from(CHECKED), value=ANY_VALUE)
def test_any_value_is_taken_or_refused_by_name(directory_with_notes, name, value):
    # format and subtype are checked for a file.
    path = {"path": "x.flac"} if name in ("format", "subtype") else {}
    try:
        Stream(**{name: value}, **path)
    except (TypeError, ValueError) as refused:
        assert names_the_argument(str(refused), name)
    assert_only_the_notes(directory_with_notes)


@pytest.mark.parametrize(
    "arguments, name, samplerate, channels",
    [
        pytest.param({"channels": np.int64(1), "samplerate": np.int32(16000)}, None, 16000, 1, id="numpy_integers"),
        pytest.param({"path": b"bytes.wav"}, b"bytes.wav", DEFAULT.rate, DEFAULT.channels, id="bytes"),
        pytest.param({"path": pathlib.Path("path.flac"), "channels": 1}, b"path.flac", DEFAULT.rate, 1, id="path_like"),
        pytest.param({"path": undecodable(b"caf\xe9.wav")}, b"caf\xe9.wav", DEFAULT.rate, DEFAULT.channels,
                     id="undecodable_native", marks=UNDECODABLE),
        pytest.param({"path": undecodable(b"caf\xe9.ogg"), "seconds": Fraction(1, 5)}, b"caf\xe9.ogg", DEFAULT.rate,
                     DEFAULT.channels, id="undecodable_converted", marks=UNDECODABLE),
        pytest.param({"path": undecodable(b"caf\xe9.wav"), "channels": 1}, b"caf\xe9.wav", DEFAULT.rate, 1,
                     id="undecodable_converted_wav", marks=UNDECODABLE),
    ],
)
def test_integer_types_and_paths_are_taken(sound_server, tmp_path, monkeypatch, arguments, name, samplerate, channels):
    monkeypatch.chdir(tmp_path)
    data, rate = record(**arguments)
    assert (data.shape, rate) == ((round(0.2 * samplerate), channels), samplerate)
    assert os.listdir(b".") == ([] if name is None else [name])
    if name is not None:
        written = soundfile.info(name)
        assert (written.samplerate, written.channels) == (samplerate, channels) and written.frames > 0


def test_command_line_refuses_a_nul_in_the_path(sound_server, directory_with_notes, capsys):
    with pytest.raises(SystemExit) as exited:
        main(["record", "notes.wav\0.ogg", "--seconds", "0.2"])
    assert exited.value.code == 2
    assert "OUT must not contain a NUL character" in capsys.readouterr().err
    assert_only_the_notes(directory_with_notes)


@pytest.mark.parametrize("options, message", [
    (["--mix"], "--mix adds the microphone to the system side: give --microphone too"),
    (["--microphone", "piano"], "the microphone: no device 'piano'"),
    (["--microphone", "AN OUTPUT"], "the microphone must be an input"),
])
def test_command_line_refuses_what_no_call_records(sound_server, directory_with_notes, capsys, options, message):
    # An output by the id the system gives it (under Windows it is not the server's
    # sink name).
    output = next(device.id for device in kelvane.devices() if device.kind == "output")
    options = [output if option == "AN OUTPUT" else option for option in options]
    with pytest.raises(SystemExit) as exited:
        main(["record", "call.flac", "--seconds", "0.2", *options])
    assert exited.value.code == 2
    assert message in capsys.readouterr().err
    assert_only_the_notes(directory_with_notes)


@UNDECODABLE
@pytest.mark.parametrize("suffix", [".wav", ".flac"])
def test_command_line_writes_a_name_that_is_not_utf8(sound_server, tmp_path, monkeypatch, suffix):
    monkeypatch.chdir(tmp_path)
    name = b"caf\xe9" + suffix.encode()
    result = run_command_line(os.environ.copy(), undecodable(name), "--seconds", "0.5")
    assert result.returncode == 0, result.stderr
    assert os.listdir(b".") == [name]
    assert soundfile.info(name).frames > 0
    assert "caf\N{REPLACEMENT CHARACTER}" + suffix in result.stdout
