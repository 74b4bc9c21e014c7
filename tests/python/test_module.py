"""What a caller of kelvane._kelvane_native observes without a sound server: the
module and class surface, argument handling, docstrings, import behaviour and the
failure of a start that finds no sound server."""

import importlib
import importlib.machinery
import json
import os
import pathlib
import pickle
import shutil
import subprocess
import sys
import textwrap

import pytest

import kelvane
from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, find_interpreter

if not HAS_NATIVE_RECORDER:
    pytest.skip(NO_NATIVE_RECORDER, allow_module_level=True)

from kelvane import _kelvane_native
from kelvane._kelvane_native import AudioRecorder

# Generous: a start that finds no server must fail at once, so only a hang reaches it.
SUBPROCESS_TIMEOUT = 60

OUR_MEMBERS = [
    "__init__",
    "start",
    "start_with_callback",
    "stop",
    "is_recording",
    "check_screen_recording_permission",
]


def doc_text(obj):
    """The docstring without the signature line pybind11 puts in front of it."""
    signature, blank, text = obj.__doc__.partition("\n\n")
    assert blank, f"no signature line in {obj.__doc__!r}"
    return text.strip()


def signature_line(obj):
    return obj.__doc__.partition("\n")[0]


class IndexLike:
    """An integer-like object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


# ---------------------------------------------------------------------------
# The module


def test_module_docstring():
    assert _kelvane_native.__doc__ == "Native audio recording module using WASAPI (Windows Audio Session API)"


def test_module_file_carries_this_interpreters_extension_suffix():
    assert pathlib.Path(_kelvane_native.__file__).name == "_kelvane_native" + importlib.machinery.EXTENSION_SUFFIXES[0]


def test_package_reexports_the_native_objects():
    assert kelvane.AudioRecorder is AudioRecorder
    assert kelvane.check_screen_recording_permission is _kelvane_native.check_screen_recording_permission


def pe_exported_names(path):
    """The names in a Windows DLL's export table (PE32+ only)."""
    data = pathlib.Path(path).read_bytes()
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0", "not a PE file"
    sections = int.from_bytes(data[header + 6:header + 8], "little")
    optional = header + 24
    optional_size = int.from_bytes(data[header + 20:header + 22], "little")
    assert int.from_bytes(data[optional:optional + 2], "little") == 0x20B, "not PE32+"
    export_rva = int.from_bytes(data[optional + 112:optional + 116], "little")  # data directory 0
    if export_rva == 0:
        return []
    table = optional + optional_size

    def offset(rva):
        for index in range(sections):
            entry = table + 40 * index
            size = int.from_bytes(data[entry + 8:entry + 12], "little")
            address = int.from_bytes(data[entry + 12:entry + 16], "little")
            raw = int.from_bytes(data[entry + 20:entry + 24], "little")
            if address <= rva < address + max(size, 1):
                return rva - address + raw
        raise AssertionError(f"RVA {rva:#x} is in no section")

    directory = offset(export_rva)
    count = int.from_bytes(data[directory + 24:directory + 28], "little")
    names = offset(int.from_bytes(data[directory + 32:directory + 36], "little"))
    exported = []
    for index in range(count):
        name = offset(int.from_bytes(data[names + 4 * index:names + 4 * index + 4], "little"))
        exported.append(data[name:data.index(b"\0", name)].decode("ascii"))
    return exported


def test_only_the_init_function_is_exported():
    if sys.platform == "win32":
        assert pe_exported_names(_kelvane_native.__file__) == ["PyInit__kelvane_native"]
        return
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _kelvane_native.__file__],
        capture_output=True,
        text=True,
        check=True,
        timeout=SUBPROCESS_TIMEOUT,
    ).stdout
    symbols = [line.split() for line in listing.splitlines() if line.strip()]
    assert [symbol[1:] for symbol in symbols] == [["T", "PyInit__kelvane_native"]], listing


def test_reload_keeps_the_class_object():
    importlib.reload(_kelvane_native)
    assert _kelvane_native.AudioRecorder is AudioRecorder


def test_import_after_removal_from_sys_modules_gives_the_same_class(monkeypatch):
    monkeypatch.delitem(sys.modules, "kelvane._kelvane_native")
    reimported = importlib.import_module("kelvane._kelvane_native")
    assert reimported.AudioRecorder is AudioRecorder


# ---------------------------------------------------------------------------
# Import under another minor version of CPython

LOAD_UNDER_OTHER_VERSION = textwrap.dedent(
    """
    import importlib.machinery, importlib.util, json, sys
    path = sys.argv[1]
    loader = importlib.machinery.ExtensionFileLoader("kelvane._kelvane_native", path)
    spec = importlib.util.spec_from_file_location("kelvane._kelvane_native", path, loader=loader)
    try:
        importlib.util.module_from_spec(spec)
        outcome = {"error": None}
    except BaseException as error:
        outcome = {"error": type(error).__name__, "message": str(error)}
    outcome["version"] = sys.version
    print(json.dumps(outcome))
    """
)


@pytest.mark.parametrize("minor", [11, 13, 10], ids=lambda minor: f"3.{minor}")
def test_import_under_another_minor_version_is_refused(minor):
    interpreter = find_interpreter(minor)
    if interpreter is None:
        pytest.skip(f"no CPython 3.{minor} on this machine")
    result = subprocess.run(
        [interpreter, "-c", LOAD_UNDER_OTHER_VERSION, _kelvane_native.__file__],
        capture_output=True,
        text=True,
        timeout=SUBPROCESS_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["error"] == "ImportError", outcome
    assert outcome["message"] == (
        "Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {outcome['version']}."
    )


# ---------------------------------------------------------------------------
# The class


def test_class_has_no_docstring():
    assert AudioRecorder.__doc__ is None


def test_members_are_defined_in_order():
    names = list(AudioRecorder.__dict__)
    assert [name for name in names if name in OUR_MEMBERS] == OUR_MEMBERS


PERMISSION_DOC = "Check if the current macOS runtime supports system capture"


@pytest.mark.parametrize(
    "member, text",
    [
        pytest.param(AudioRecorder.__init__, "Create an audio recorder instance", id="__init__"),
        pytest.param(AudioRecorder.start, "Start recording system audio to file", id="start"),
        pytest.param(
            AudioRecorder.start_with_callback,
            "Start recording with a callback function that receives (bytes, sample_count, channels, sample_rate)",
            id="start_with_callback",
        ),
        pytest.param(AudioRecorder.stop, "Stop recording and return the output file path", id="stop"),
        pytest.param(AudioRecorder.is_recording, "Check if currently recording", id="is_recording"),
        pytest.param(AudioRecorder.check_screen_recording_permission, PERMISSION_DOC, id="static permission"),
        pytest.param(_kelvane_native.check_screen_recording_permission, PERMISSION_DOC, id="module permission"),
    ],
)
def test_docstrings(member, text):
    assert doc_text(member) == text


def test_callback_parameter_is_shown_as_a_callable():
    assert "callback: collections.abc.Callable" in signature_line(AudioRecorder.start_with_callback)


def test_instances_have_no_attribute_dictionary(tmp_path):
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    assert not hasattr(recorder, "__dict__")
    with pytest.raises(AttributeError):
        recorder.label = "kitchen"


@pytest.mark.parametrize(
    "probe",
    [
        pytest.param(lambda recorder: type(recorder).__repr__ is object.__repr__, id="no own repr"),
        pytest.param(lambda recorder: not hasattr(recorder, "__enter__"), id="no context manager enter"),
        pytest.param(lambda recorder: not hasattr(recorder, "__exit__"), id="no context manager exit"),
    ],
)
def test_no_extra_protocols(tmp_path, probe):
    assert probe(AudioRecorder(str(tmp_path / "out.wav")))


def test_instances_cannot_be_pickled(tmp_path):
    with pytest.raises(TypeError):
        pickle.dumps(AudioRecorder(str(tmp_path / "out.wav")))


# ---------------------------------------------------------------------------
# Construction

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param(("out.wav",), {}, id="path only"),
        pytest.param(("out.wav", 44100), {}, id="path and rate"),
        pytest.param((), {"output_path": "out.wav", "channels": 1}, id="keywords"),
        pytest.param((b"out.wav",), {}, id="bytes path"),
        pytest.param((bytearray(b"out.wav"),), {}, id="bytearray path"),
        pytest.param(("out.wav", IndexLike(44100), IndexLike(1)), {}, id="index-like ints"),
        pytest.param(("out.wav", INT32_MAX, INT32_MAX), {}, id="largest ints"),
        pytest.param(("out.wav", -INT32_MAX, INT32_MIN), {}, id="smallest ints"),
    ],
)
def test_accepted_constructor_arguments(tmp_path, monkeypatch, args, kwargs):
    monkeypatch.chdir(tmp_path)
    recorder = AudioRecorder(*args, **kwargs)
    assert recorder.is_recording() is False
    assert list(tmp_path.iterdir()) == [], "construction must not create a file"


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((), id="no arguments"),
        pytest.param(("out.wav", 44100.0), id="float rate"),
        pytest.param(("out.wav", 2**31), id="rate beyond int32"),
        pytest.param(("out.wav", INT32_MIN - 1), id="rate below int32"),
        pytest.param((None,), id="None path"),
        pytest.param((pathlib.Path("out.wav"),), id="pathlib path"),
        pytest.param(("\ud800",), id="lone surrogate path"),
        pytest.param(("out.wav", "44100"), id="str rate"),
    ],
)
def test_refused_constructor_arguments(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError):
        AudioRecorder(*args)
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# A recorder that is not recording


@pytest.mark.parametrize("callback", [None, 42], ids=["None", "int"])
def test_start_with_non_callable_is_refused(tmp_path, callback):
    output = tmp_path / "out.wav"
    recorder = AudioRecorder(str(output))
    with pytest.raises(TypeError):
        recorder.start_with_callback(callback)
    assert recorder.is_recording() is False
    assert not output.exists()


def test_stop_without_start_is_refused(tmp_path):
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    with pytest.raises(RuntimeError) as raised:
        recorder.stop()
    assert str(raised.value) == "Not currently recording"
    assert recorder.is_recording() is False


@pytest.mark.parametrize(
    "check",
    [
        pytest.param(lambda: _kelvane_native.check_screen_recording_permission(), id="module function"),
        pytest.param(lambda: AudioRecorder.check_screen_recording_permission(), id="static method"),
        pytest.param(
            lambda: AudioRecorder("out.wav").check_screen_recording_permission(), id="through an instance"
        ),
    ],
)
def test_permission_check_returns_true(check):
    assert check() is True


# ---------------------------------------------------------------------------
# Starting without a sound server

# An address where no sound server answers.
NO_SERVER = "unix:/nonexistent/socket"

START_WITHOUT_SERVER = textwrap.dedent(
    """
    import json, sys
    from kelvane._kelvane_native import AudioRecorder
    recorder = AudioRecorder(sys.argv[2])
    try:
        if sys.argv[1] == "start":
            recorder.start()
        else:
            recorder.start_with_callback(lambda *block: None)
        outcome = {"error": None}
    except BaseException as error:
        outcome = {"error": type(error).__name__, "message": str(error)}
    outcome["recording"] = recorder.is_recording()
    print(json.dumps(outcome))
    """
)


@pytest.mark.parametrize("method", ["start", "start_with_callback"])
def test_start_without_sound_server_fails_promptly(tmp_path, method):
    if sys.platform == "win32" and os.environ.get("PULSE_SERVER") != NO_SERVER:
        # Wine's audio driver takes the server from the Linux environment the whole
        # Wine process started with, not from a Windows process's own environment.
        pytest.skip(f"under Wine this needs a run started with PULSE_SERVER={NO_SERVER} "
                    "(scripts/test_windows.sh makes one)")
    output = tmp_path / "out.wav"
    env = dict(os.environ, PULSE_SERVER=NO_SERVER)
    try:
        result = subprocess.run(
            [sys.executable, "-c", START_WITHOUT_SERVER, method, str(output)],
            capture_output=True,
            text=True,
            env=env,
            cwd=tmp_path,
            timeout=SUBPROCESS_TIMEOUT,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"{method}() without a sound server did not return within {SUBPROCESS_TIMEOUT} s")
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["error"] == "RuntimeError", outcome
    assert outcome["message"] in ("Failed to create device enumerator", "Failed to get default audio device")
    assert outcome["recording"] is False
    assert not output.exists()
