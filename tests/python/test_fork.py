"""A process that forks while it records: the parent's recording goes on untouched, and
the child leaves what it inherited alone. libpulse refuses for good to connect a process
forked from one that had used it, so a recorder made in such a child fails to start
(cleanly); a child forked before its parent connected records on its own."""

import subprocess
import sys
import textwrap

import pytest

from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, read_audio, read_wav
from sound_server import DEFAULT_SINK, SINKS

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Windows has no fork")

SUBPROCESS_TIMEOUT = 60

# How each recorder kind is made from a path, in the script below.
MAKERS = {
    "AudioRecorder": "from kelvane import AudioRecorder as make",
    "SourceRecorder": "from kelvane._kelvane_sources import SourceRecorder; "
                      "make = lambda path: SourceRecorder(path, 'output')",
}

# The native recorder's kind only where it exists.
KINDS = [pytest.param(kind, marks=pytest.mark.skipif(kind == "AudioRecorder" and not HAS_NATIVE_RECORDER,
                                                     reason=NO_NATIVE_RECORDER)) for kind in MAKERS]

# Records in the parent, forks, and in the child tries the inherited recorder, drops it,
# tries a new one and leaves through sys.exit (so the package's exit handler runs
# there); the parent records a second more and stops. Three rounds in one process.
FORK_WHILE_RECORDING = """
    import os, sys, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
    {maker}

    for round in range(3):
        parent_path = os.path.join({directory!r}, f"parent{{round}}.wav")
        child_path = os.path.join({directory!r}, f"child{{round}}.wav")
        recorder = make(parent_path)
        recorder.start()
        began = time.monotonic()
        time.sleep(0.5)
        if os.fork() == 0:
            try:
                recorder.stop()
            except RuntimeError as error:
                print("stop:", error, flush=True)
            try:
                recorder.start()
            except RuntimeError as error:
                print("start:", error, flush=True)
            print("inherited is recording:", recorder.is_recording(), flush=True)
            del recorder
            try:
                make(child_path).start()
            except RuntimeError as error:
                print("own:", error, flush=True)
            sys.exit(0)
        _, status = os.wait()
        time.sleep(1.0)
        elapsed = time.monotonic() - began
        print(f"parent {{round}}: child status {{status}}, stop gives {{recorder.stop() == parent_path}}, "
              f"elapsed {{elapsed:.3f}}", flush=True)
"""


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=SUBPROCESS_TIMEOUT)


@pytest.mark.parametrize("kind", KINDS)
def test_fork_while_recording(sound_server, tmp_path, kind):
    result = run_python(FORK_WHILE_RECORDING.format(maker=MAKERS[kind], directory=str(tmp_path)))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    refusal = ("This recorder was made by the process this one was forked from, and records there: "
               "make a new recorder in this process")
    parents = [line for line in lines if line.startswith("parent")]
    assert len(parents) == 3, result.stdout
    fmt = SINKS[DEFAULT_SINK]
    for round, line in enumerate(parents):
        assert line.startswith(f"parent {round}: child status 0, stop gives True, elapsed "), line
        elapsed = float(line.rsplit(" ", 1)[1])
        channels, rate, written = read_wav(tmp_path / f"parent{round}.wav")
        assert (channels, rate) == (fmt.channels, fmt.rate)
        # The parent's file holds its whole recording, the second after the child too;
        # the first packet comes only after start's own pause.
        assert len(written) / channels / rate > elapsed - 0.25, line
    assert lines.count(f"stop: {refusal}") == 3
    assert lines.count(f"start: {refusal}") == 3
    assert lines.count("inherited is recording: False") == 3
    assert lines.count("own: Failed to create device enumerator") == 3
    assert "Assertion" not in result.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_child_forked_before_any_connection_records_on_its_own(sound_server, tmp_path, kind):
    result = run_python(f"""
        import os, sys, time
        {MAKERS[kind]}

        def record(path):
            recorder = make(path)
            recorder.start()
            time.sleep(0.5)
            return recorder.stop()

        if os.fork() == 0:
            print("child:", record({str(tmp_path / "child.wav")!r}), flush=True)
            sys.exit(0)
        _, status = os.wait()
        print("parent:", record({str(tmp_path / "parent.wav")!r}), "child status", status)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"child: {tmp_path / 'child.wav'}",
                                          f"parent: {tmp_path / 'parent.wav'} child status 0"]
    for name in ("child.wav", "parent.wav"):
        assert read_wav(tmp_path / name).samples.size > 0


@pytest.mark.parametrize("suffix", [".wav", ".flac", ".ogg", ".opus"])
def test_stream_inherited_by_a_child_is_closed_there(sound_server, tmp_path, suffix):
    path = tmp_path / f"out{suffix}"
    result = run_python(f"""
        import gc, os, sys, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        import kelvane

        stream = kelvane.Stream(path={str(path)!r})
        stream.start()
        began = time.monotonic()
        time.sleep(0.5)
        if os.fork() == 0:
            print("closed in the child:", stream.closed, flush=True)
            stream.close()
            del stream
            gc.collect()
            try:
                kelvane.Stream().start()
            except RuntimeError as error:
                print("own stream:", error, flush=True)
            sys.exit(0)
        os.wait()
        time.sleep(1.0)
        elapsed = time.monotonic() - began
        stream.close()
        print(f"elapsed {{elapsed:.3f}}")
    """)
    assert result.returncode == 0, result.stderr
    closed, own = result.stdout.splitlines()[:2]
    # libpulse refuses a connection in a child forked after the parent's: the child's own
    # stream fails to start, and says so.
    assert closed == "closed in the child: True"
    assert own.startswith("own stream: Could not start recording: "), own
    elapsed = float(result.stdout.splitlines()[-1].split()[1])
    samples, rate = read_audio(path)
    assert len(samples) / rate > elapsed - 0.25


def test_capture_session_inherited_by_a_child_is_left_alone(sound_server, tmp_path):
    # The child is refused every call on the parent's session, and leaves through
    # sys.exit with the session still referenced by a module global (destroyed at the
    # interpreter's exit, which must not wait for the parent's capture thread); the
    # parent's session and file go on.
    path = tmp_path / "parent.wav"
    result = run_python(f"""
        import os, sys, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        import numpy as np
        from kelvane._kelvane_sources import CaptureSession

        session = CaptureSession("output", path={str(path)!r})
        session.start()
        time.sleep(0.3)
        if os.fork() == 0:
            for call in (session.stop, session.read, lambda: session.state):
                try:
                    call()
                except RuntimeError as error:
                    print("child:", error, flush=True)
            sys.exit(0)
        _, status = os.wait()
        time.sleep(0.3)
        session.stop()
        blocks = []
        while block := session.read(0.5):
            blocks.append(block)
        samples = np.frombuffer(b"".join(blocks), dtype="<f4")
        print("parent:", status, session.state, samples.size, session.frames_captured * session.channels)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    refusal = ("This capture session was made by the process this one was forked from, and records there: "
               "make a new session in this process")
    assert lines[:3] == [f"child: {refusal}"] * 3
    _, status, state, delivered, captured = lines[3].split()
    assert (status, state) == ("0", "stopped")
    assert int(delivered) == int(captured) > 0
    assert read_wav(path).samples.size == int(captured)
