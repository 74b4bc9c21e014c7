"""A recording process that stalls for a while (stopped, swapped out, a long pause in
the callable) loses no audio: the server keeps what it could not deliver meanwhile."""

import signal
import subprocess
import sys
import time
import wave

import numpy as np
import pytest

import counter_signal
from sound_server import DEFAULT_SINK

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux: stops the recording process with SIGSTOP")

SUBPROCESS_TIMEOUT = 60

# Records for SECONDS into PATH and a callable, then saves what the callable got.
RECORDING_CHILD = """
import sys, time
import numpy as np
from kelvane import AudioRecorder

path, samples_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
blocks = []
recorder = AudioRecorder(path)
recorder.start_with_callback(lambda block, *rest: blocks.append(block))
print("recording", flush=True)
time.sleep(seconds)
recorder.stop()
np.save(samples_path, np.frombuffer(b"".join(blocks), dtype="<f4"))
"""


def test_stopped_process_loses_no_frame(sound_server, tmp_path):
    signal_path = tmp_path / "counter.raw"
    signal_path.write_bytes(counter_signal.frames(0, 48000 * 8).tobytes())
    player = sound_server.play(signal_path, DEFAULT_SINK, wait=False, latency_msec=500)
    path, samples_path = tmp_path / "out.wav", tmp_path / "samples.npy"
    child = subprocess.Popen([sys.executable, "-c", RECORDING_CHILD, str(path), str(samples_path), "5.5"],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "recording\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGSTOP)
        time.sleep(2.0)
        child.send_signal(signal.SIGCONT)
        assert child.wait(SUBPROCESS_TIMEOUT) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        player.kill()
        player.wait()

    delivered = counter_signal.continuity(counter_signal.numbers_from_float(np.load(samples_path)))
    with wave.open(str(path), "rb") as wav:
        written = np.frombuffer(wav.readframes(wav.getnframes()), dtype="<i2")
    in_file = counter_signal.continuity(counter_signal.numbers_from_pcm16(written))
    print("callable:", delivered)
    print("file:    ", in_file)
    for found in (delivered, in_file):
        # The recording spans the stall and every frame of it is there, once, in order.
        assert found["found"] >= 4.5 * 48000
        assert found["last"] - found["first"] + 1 == found["found"]
        assert (found["gaps"], found["backwards"]) == (0, 0)
