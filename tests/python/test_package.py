"""The installed package as a user meets it: `import kelvane` under the wrong Python,
and the command line with conversion."""

import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import kelvane
from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, find_interpreter, read_wav, run_command_line

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux only: it runs other CPython installations and the command line in subprocesses")

SUBPROCESS_TIMEOUT = 60
PACKAGE = pathlib.Path(kelvane.__file__).parent
# The extension module that every build of the package has, for every version.
RUNTIME_FILE = pathlib.Path(kelvane._kelvane_runtime.__file__)
RUNNING_MINOR = sys.version_info[1]

IMPORT_AND_REPORT = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    try:
        import kelvane
    except ImportError as error:
        print(type(error).__name__ + ": " + str(error))
    else:
        print("imported")
    """
)


def package_copy(tmp_path, runtime_name=None):
    """A copy of the installed package in its own directory, with its runtime module
    renamed to `runtime_name` when given."""
    root = tmp_path / "site"
    shutil.copytree(PACKAGE, root / "kelvane", ignore=shutil.ignore_patterns("__pycache__"))
    if runtime_name is not None:
        (root / "kelvane" / RUNTIME_FILE.name).rename(root / "kelvane" / runtime_name)
    return root


def import_with(interpreter, root):
    result = subprocess.run(
        [interpreter, "-I", "-c", IMPORT_AND_REPORT, str(root)],
        capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


# 3.11, which the package does not support, and the supported versions beside this one.
@pytest.mark.parametrize("minor", sorted({11, 12, 13} - {RUNNING_MINOR}))
def test_import_under_another_python_names_both_versions(tmp_path, minor):
    interpreter = find_interpreter(minor)
    if interpreter is None:
        pytest.skip(f"no CPython 3.{minor} on this machine")
    message = import_with(interpreter, package_copy(tmp_path))
    assert message.startswith(f"ImportError: Python version mismatch: kelvane was built for CPython 3.{RUNNING_MINOR} ")
    assert f"but this is Python 3.{minor}." in message
    assert RUNTIME_FILE.name in message


def test_import_of_a_module_built_for_another_python_names_both_versions(tmp_path):
    # The same situation seen from this interpreter: a native module with another
    # version's file name.
    root = package_copy(tmp_path, "_kelvane_runtime.cpython-311-x86_64-linux-gnu.so")
    message = import_with(sys.executable, root)
    running = sys.version.split()[0]
    assert message.startswith("ImportError: Python version mismatch: kelvane was built for CPython 3.11 ")
    assert f"but this is Python {running} " in message


def test_the_package_version_is_the_installed_distributions():
    import importlib.metadata

    assert kelvane.__version__ == importlib.metadata.version("kelvane")


@pytest.mark.skipif(not HAS_NATIVE_RECORDER, reason=NO_NATIVE_RECORDER)
def test_import_without_a_native_module_says_it_is_missing(tmp_path):
    root = package_copy(tmp_path)
    (root / "kelvane" / pathlib.Path(kelvane._kelvane_native.__file__).name).unlink()
    message = import_with(sys.executable, root)
    assert message == "ModuleNotFoundError: No module named 'kelvane._kelvane_native'"


@pytest.mark.skipif(HAS_NATIVE_RECORDER, reason="under CPython 3.12 these are the native recorder's (test_module.py)")
@pytest.mark.parametrize("name", ["AudioRecorder", "check_screen_recording_permission"])
def test_the_native_recorders_names_under_another_python_say_what_to_use(name):
    for use in (f"kelvane.{name}", f"from kelvane import {name}"):
        with pytest.raises(ImportError) as raised:
            exec(use, {"kelvane": kelvane})
        message = str(raised.value)
        assert message.startswith(f"kelvane.{name} belongs to the native recorder, a CPython 3.12 module, "
                                  f"and this is Python {sys.version.split()[0]}."), message
        assert "kelvane.Stream" in message and "python -m kelvane record" in message
    assert name not in kelvane.__all__ and name not in dir(kelvane)
    # What the package offers under every version is all there.
    everything = {}
    exec("from kelvane import *", everything)
    assert {"Stream", "record", "devices", "keep_frame_stack_memory"} <= set(everything)


# Prints whether the interpreter's arena allocator is the one it started with, after
# importing the package and using what a recording imports, then after the opt-in.
ARENA_ALLOCATOR_REPORT = textwrap.dedent(
    """
    import ctypes

    class ArenaAllocator(ctypes.Structure):
        _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]

    def current():
        allocator = ArenaAllocator()
        ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(allocator))
        return (allocator.ctx, allocator.alloc, allocator.free)

    before = current()
    import kelvane, kelvane.stream, kelvane.recording, kelvane._kelvane_sources
    print(current() == before)
    kelvane.keep_frame_stack_memory()
    print(current() == before)
    """
)


def test_import_changes_nothing_in_the_interpreter_until_asked():
    result = subprocess.run([sys.executable, "-c", ARENA_ALLOCATOR_REPORT], capture_output=True, text=True,
                            timeout=SUBPROCESS_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False"]


def test_import_leaves_numpy_out_until_the_numpy_api_is_used():
    # Recording to a file or a callable must not pay for numpy's import; Stream and
    # record still come from the package itself.
    script = textwrap.dedent(
        """
        import sys
        import kelvane
        print("numpy" in sys.modules)
        from kelvane import Stream, record
        print("numpy" in sys.modules, Stream.__module__, record.__module__, "Stream" in dir(kelvane))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["False", "True kelvane.stream kelvane.recording True"]
    with pytest.raises(AttributeError, match="no attribute 'Streem'"):
        kelvane.Streem


@pytest.mark.parametrize(
    "options, channels, rate",
    [(["--samplerate", "16000", "--channels", "1"], 1, 16000), (["--channels", "2"], 2, 48000), ([], 2, 48000)],
)
def test_command_line_writes_the_asked_format(sound_server, tmp_path, options, channels, rate):
    path = tmp_path / "out.wav"
    result = run_command_line(sound_server.env, str(path), "--seconds", "0.5", *options)
    assert result.returncode == 0, result.stderr
    assert "dBFS" in result.stdout  # the meter
    file_channels, file_rate, samples = read_wav(path)
    assert (file_channels, file_rate) == (channels, rate)
    frames = len(samples) // channels
    # Exactly the asked length, the native file too.
    assert frames == rate // 2
    assert f"frames       {frames}" in result.stdout


def test_command_line_refuses_an_unsupported_channel_count(sound_server, tmp_path):
    path = tmp_path / "out.wav"
    result = run_command_line(sound_server.env, str(path), "--seconds", "0.5", "--channels", "3")
    assert result.returncode == 1
    assert "channels=3 is not supported" in result.stderr and "ask for 1 or 2" in result.stderr
    assert not path.exists()
