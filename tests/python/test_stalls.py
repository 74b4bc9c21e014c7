"""A recording process that stalls for a while (stopped, swapped out, a long pause in
the callable) loses no audio: the server keeps what it could not deliver meanwhile."""

import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import counter_signal
from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER, read_wav
from sound_server import DEFAULT_SINK

if not HAS_NATIVE_RECORDER:
    pytest.skip(NO_NATIVE_RECORDER, allow_module_level=True)

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="Linux: stops the recording process with SIGSTOP")

SUBPROCESS_TIMEOUT = 60

# Frames: twice the longest run a server with traits.frame_drops was seen to drop
# (512), a small part of the 96,000 frames of the stall.
LONGEST_SERVER_DROP = 1024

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
    # parec records the same monitor alongside, as a witness of what the server gave its
    # clients: a server drops frames itself now and then (PipeWire), and any server skips
    # what a player that fell behind on a busy machine wrote too late.
    witness = sound_server.record_monitor(DEFAULT_SINK, tmp_path / "parec.raw")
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
        child.stdout.close()
        player.kill()
        player.communicate()
        witness.terminate()
        witness.communicate(timeout=SUBPROCESS_TIMEOUT)

    delivered = counter_signal.numbers_from_float(np.load(samples_path))
    _, _, written = read_wav(path)
    in_file = counter_signal.numbers_from_pcm16(written)
    witnessed = counter_signal.numbers_from_float(np.fromfile(tmp_path / "parec.raw", dtype="<f4"))
    for name, numbers in (("callable", delivered), ("file", in_file)):
        found = counter_signal.continuity(numbers)
        longest_gap = int(np.diff(numbers).max()) - 1 if len(numbers) > 1 else 0
        missing = np.setdiff1d(np.arange(numbers[0], numbers[-1] + 1), numbers)
        not_dropped_by_server = np.intersect1d(missing, witnessed)
        print(f"{name}: {found}, longest gap {longest_gap}, {len(not_dropped_by_server)} missing frames that parec got")
        # The recording spans the stall and every frame of it is there, once, in order,
        # but for what the server left out of parec's recording as well.
        assert found["found"] >= 4.5 * 48000
        assert found["backwards"] == 0
        if sound_server.traits.frame_drops:
            # Such a server's short drops may hit one recording alone: at most a few
            # runs of them, anywhere (the stall's frames lost would be a far longer run).
            assert longest_gap <= LONGEST_SERVER_DROP
            assert len(not_dropped_by_server) <= 4 * LONGEST_SERVER_DROP
        else:
            assert len(not_dropped_by_server) == 0
