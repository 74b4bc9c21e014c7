"""The file stays readable when the disk fills up during a recording and when the
recording process is killed: its header describes audio that really is in the file.
The native recorder's WAV file, and the command line's converted WAV and FLAC files."""

import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, read_audio, read_wav, to_pcm16, wav_header_sizes

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux: file size limits, tmpfs and POSIX signals")

SUBPROCESS_TIMEOUT = 60
FRAME_BYTES = 4  # the default sink records 2 channels of 16 bits
RATE = 48000


# Records into PATH with a callable that keeps every block, until the file can take
# no more; then prints what stop() raised and saves the delivered samples.
FULL_DISK_CHILD = """
import resource, signal, sys, time
import numpy as np
from kelvane import AudioRecorder

path, samples_path = sys.argv[1], sys.argv[2]
blocks = []
recorder = AudioRecorder(path)
recorder.start_with_callback(lambda block, *rest: blocks.append(block))
time.sleep(2.0)
try:
    print("stop returned", recorder.stop())
except RuntimeError as error:
    print("stop raised", error)
# A file size limit applied to the recording only.
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
np.save(samples_path, np.frombuffer(b"".join(blocks), dtype="<f4"))
"""


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 200 KB tmpfs (needs root); the recording fills it in about a second."""
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    if shutil.which("mount") is None or os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(mount_point)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.mark.skipif(not HAS_NATIVE_RECORDER, reason=NO_NATIVE_RECORDER)
@pytest.mark.parametrize("limit", ["tmpfs", "file_size_limit"])
def test_full_disk_leaves_a_readable_file(sound_server, tmp_path, request, limit):
    if limit == "tmpfs":
        directory = request.getfixturevalue("small_tmpfs")
        preexec = None
    else:
        # The same failure without root: the process may not write past 200 KB.
        directory = tmp_path
        def preexec():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    path = directory / "out.wav"
    samples_path = tmp_path / "samples.npy"
    result = subprocess.run([sys.executable, "-c", FULL_DISK_CHILD, str(path), str(samples_path)],
                            capture_output=True, text=True, timeout=SUBPROCESS_TIMEOUT, preexec_fn=preexec)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == f"stop raised Failed to write output file: {path}"

    channels, rate, written = read_wav(path)
    assert (channels, rate) == (2, RATE)
    frames = len(written) // channels
    size = path.stat().st_size
    print(f"{limit}: file {size} bytes, header describes {frames} frames")
    assert frames > 0.5 * RATE, "the audio written before the failure is not described"
    riff_size, data_size = wav_header_sizes(path)
    assert data_size == frames * FRAME_BYTES and riff_size == data_size + 36
    assert size == 44 + data_size, "the header does not describe exactly what reached the file"
    delivered = np.load(samples_path)
    np.testing.assert_array_equal(written, to_pcm16(delivered[:written.size]))


# Records into PATH and reports its progress until it is killed.
KILLED_CHILD = """
import sys, time
from kelvane import AudioRecorder

recorder = AudioRecorder(sys.argv[1])
recorder.start()
print("recording", flush=True)
time.sleep(60)
"""


@pytest.mark.skipif(not HAS_NATIVE_RECORDER, reason=NO_NATIVE_RECORDER)
@pytest.mark.parametrize("signal_name", ["SIGKILL", "SIGTERM"])
def test_killed_recording_leaves_a_readable_file(sound_server, tmp_path, signal_name):
    path = tmp_path / "out.wav"
    child = subprocess.Popen([sys.executable, "-c", KILLED_CHILD, str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "recording\n"
        time.sleep(2.6)
        child.send_signal(getattr(signal, signal_name))
        child.wait(SUBPROCESS_TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
    read_wav(path)  # a WAV file that a reader takes
    riff_size, data_size = wav_header_sizes(path)
    described = data_size // FRAME_BYTES
    on_disk = (path.stat().st_size - 44) // FRAME_BYTES
    print(f"{signal_name}: {on_disk} frames on disk, header describes {described}")
    assert riff_size == data_size + 36 and data_size % FRAME_BYTES == 0
    assert 0 < described <= on_disk
    # The header is at most about a second behind what reached the disk, and the disk
    # holds nearly everything recorded.
    assert on_disk - described <= 1.25 * RATE
    assert described >= 1.0 * RATE


@pytest.mark.parametrize("name, options", [("out.wav", ["--samplerate", "16000", "--channels", "1"]), ("out.flac", [])],
                         ids=["converted_wav", "flac"])
def test_killed_command_line_leaves_a_readable_converted_file(sound_server, tmp_path, name, options):
    # The command line prints a meter line each second, of the audio recorded so far;
    # its file is made readable as it stands once a second of audio, so the last line
    # before the kill says how much reached the file, give or take a second.
    path = tmp_path / name
    child = subprocess.Popen([sys.executable, "-m", "kelvane", "record", str(path), *options], env=sound_server.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        meter = []
        while not meter or float(meter[-1].split()[0]) < 2.0:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            meter += [line] if "dBFS" in line else []
        child.kill()
        rest, _ = child.communicate(timeout=SUBPROCESS_TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == -signal.SIGKILL
    meter += [line for line in rest.splitlines() if "dBFS" in line]
    written = float(meter[-1].split()[0])
    samples, rate = read_audio(path)
    kept = len(samples) / rate
    print(f"{name}: {written:.1f} s written when killed, {kept:.3f} s readable")
    # A FLAC file counts whole blocks of 4096 frames (85 ms at 48 kHz) only.
    assert written - 1.1 <= kept <= written + 1.0


# A converting stream writing a file until the file can take no more, then on to 5 s.
FULL_DISK_STREAM_CHILD = """
import sys
from kelvane import Stream

stream = Stream(channels=1, path=sys.argv[1])
stream.start()
data = stream.read(5 * stream.samplerate)
try:
    stream.close()
    print("close returned")
except RuntimeError as error:
    print("close raised", error)
print(len(data))
"""


def test_full_disk_under_a_converting_stream_is_raised_by_close(sound_server, tmp_path):
    def preexec():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    path = tmp_path / "out.wav"
    result = subprocess.run([sys.executable, "-c", FULL_DISK_STREAM_CHILD, str(path)], capture_output=True,
                            text=True, timeout=SUBPROCESS_TIMEOUT, preexec_fn=preexec)
    assert result.returncode == 0, result.stderr
    # The stream went on after the failed write; the file holds what reached it.
    assert result.stdout.splitlines() == [f"close raised Failed to write output file: {path}", str(5 * RATE)]
    samples, rate = read_audio(path, "int16")
    print(f"{len(samples) / rate:.3f} s readable of {path.stat().st_size} bytes")
    assert rate == RATE and RATE <= len(samples) <= 200_000 // 2
