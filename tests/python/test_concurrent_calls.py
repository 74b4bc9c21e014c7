"""Start, stop and destruction of recorders called from several threads at once, and
from callables acting on other recorders: every outcome is a normal result or one of
the errors that refuse a call in the recorder's state ("Already recording", "Not
currently recording", "Resource deadlock avoided"), never a crash or a hang. Each
scenario runs in a child process with a time limit, so that a crash shows as a signal
and a hang as a timeout."""

import subprocess
import sys
import textwrap
import threading
import time

import pytest

from helpers import DIRECTORY, HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER

if not HAS_NATIVE_RECORDER:
    pytest.skip(NO_NATIVE_RECORDER, allow_module_level=True)

from kelvane import AudioRecorder

SUBPROCESS_TIMEOUT = 120

# Prelude of every child: the recorder class, a WAV checker, a call's outcome as
# ("ok", result) or ("error", message), a gate that lets a callable act once per round,
# and a helper that runs functions in threads released together.
PRELUDE = f"""
import os, random, sys, threading, time
sys.path.insert(0, {str(DIRECTORY)!r})
from helpers import read_wav, wav_header_sizes
from kelvane import AudioRecorder

def check_wav(path):
    read_wav(path)
    riff_size, data_size = wav_header_sizes(path)
    size = os.path.getsize(path)
    assert size == 44 + data_size and riff_size == data_size + 36, (path, size, riff_size, data_size)

def outcome(function):
    try:
        return ("ok", function())
    except RuntimeError as error:
        return ("error", str(error))

# Lets a callable run an action at most once per round. The lock is held from the
# check to the end of the action, so once end_round() returns no action is under way,
# however late the sound server delivers the callable's next block.
class OncePerRound:
    def __init__(self):
        self.lock = threading.Lock()
        self.armed = False
    def begin_round(self):
        with self.lock:
            self.armed = True
    def end_round(self):
        with self.lock:
            self.armed = False
    def run(self, action):
        with self.lock:
            if self.armed:
                self.armed = False
                action()

def together(*functions):
    barrier = threading.Barrier(len(functions))
    results = [None] * len(functions)
    def run(i, function):
        barrier.wait()
        results[i] = outcome(function)
    threads = [threading.Thread(target=run, args=(i, f)) for i, f in enumerate(functions)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results
"""


def run_child(body, tmp_path):
    code = PRELUDE + textwrap.dedent(body)
    try:
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                                timeout=SUBPROCESS_TIMEOUT, cwd=tmp_path)
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung ({SUBPROCESS_TIMEOUT} s); its output so far:\n{expired.stdout}\n{expired.stderr}")
    assert result.returncode == 0, f"child ended with {result.returncode}:\n{result.stdout}\n{result.stderr}"
    return result.stdout


def test_two_threads_stop_one_recorder(sound_server, tmp_path):
    output = run_child("""
        recorder = AudioRecorder("out.wav")
        for round in range(15):
            recorder.start()
            time.sleep(0.03)
            results = sorted(together(recorder.stop, recorder.stop))
            assert results == [("error", "Not currently recording"), ("ok", "out.wav")], results
            assert not recorder.is_recording()
            check_wav("out.wav")
        print("rounds done")
    """, tmp_path)
    assert "rounds done" in output


def test_callable_of_one_recorder_stops_another_while_a_thread_does(sound_server, tmp_path):
    output = run_child("""
        a = AudioRecorder("a.wav")
        b = AudioRecorder("")
        outcomes = []
        once = OncePerRound()
        b.start_with_callback(lambda *block: once.run(lambda: outcomes.append(outcome(a.stop))))
        for round in range(15):
            a.start()
            time.sleep(0.03)
            once.begin_round()
            outcomes.append(outcome(a.stop))
            time.sleep(0.05)       # give the callable a block or two to act on
            once.end_round()
            assert not a.is_recording()
            check_wav("a.wav")
        b.stop()
        stopped = outcomes.count(("ok", "a.wav"))
        others = [o for o in outcomes if o != ("ok", "a.wav")]
        assert stopped == 15, outcomes
        assert set(others) <= {("error", "Not currently recording")}, outcomes
        print("rounds done", len(others))
    """, tmp_path)
    assert "rounds done" in output


def test_stop_and_start_in_two_threads(sound_server, tmp_path):
    output = run_child("""
        recorder = AudioRecorder("out.wav")
        for round in range(15):
            recorder.start()
            time.sleep(0.03)
            # The start comes at a different moment of the stop in every round.
            offset = round * 0.006
            def start_later():
                time.sleep(offset)
                return recorder.start()
            stopped, started = together(recorder.stop, start_later)
            # Either order is fine; each call gives its normal result or error.
            assert stopped in (("ok", "out.wav"), ("error", "Not currently recording")), stopped
            assert started in (("ok", None), ("error", "Already recording")), started
            if started == ("ok", None):
                assert recorder.is_recording()
            if recorder.is_recording():
                assert recorder.stop() == "out.wav"
            check_wav("out.wav")
        print("rounds done")
    """, tmp_path)
    assert "rounds done" in output


def test_callable_starts_a_recorder_that_a_thread_stops(sound_server, tmp_path):
    output = run_child("""
        a = AudioRecorder("a.wav")
        b = AudioRecorder("")
        outcomes = []
        once = OncePerRound()
        b.start_with_callback(lambda *block: once.run(lambda: outcomes.append(outcome(a.start))))
        for round in range(15):
            a.start()
            time.sleep(0.03)
            once.begin_round()
            try:
                a.stop()
            except RuntimeError as error:
                assert str(error) == "Not currently recording", error
            time.sleep(0.15)      # give the callable a block or two to act on
            once.end_round()
            if a.is_recording():
                a.stop()
            check_wav("a.wav")
        b.stop()
        assert set(outcomes) <= {("ok", None), ("error", "Already recording")}, outcomes
        print("rounds done", outcomes.count(("ok", None)))
    """, tmp_path)
    assert "rounds done" in output


def test_random_calls_from_threads_and_callables(sound_server, tmp_path):
    # A seeded random sequence over a few recorders: Python threads start, stop and
    # replace (destroy) them, and every recorder's callable acts on the others. Each
    # call gives its normal result or one of the allowed errors; the run ends in time.
    output = run_child("""
        RECORDERS, THREADS, STEPS = 3, 3, 40
        allowed = {"Already recording", "Not currently recording", "Resource deadlock avoided"}
        recorders = [AudioRecorder(f"r{i}.wav") for i in range(RECORDERS)]
        unexpected = []

        def act(rng, where):
            i = rng.randrange(RECORDERS)
            recorder = recorders[i]
            action = rng.choice(["start", "callback", "stop", "stop", "replace", "is_recording"])
            try:
                if action == "start":
                    recorder.start()
                elif action == "callback":
                    recorder.start_with_callback(make_callable(rng.randrange(1 << 30)))
                elif action == "stop":
                    recorder.stop()
                elif action == "replace":
                    recorders[i] = AudioRecorder(f"r{i}.wav")
                else:
                    recorder.is_recording()
            except RuntimeError as error:
                if str(error) not in allowed:
                    unexpected.append((where, action, str(error)))

        def make_callable(seed):
            rng = random.Random(seed)
            def callable_(*block):
                if rng.random() < 0.05:
                    act(rng, "callable")
            return callable_

        def worker(seed):
            rng = random.Random(seed)
            for step in range(STEPS):
                act(rng, "thread")
                time.sleep(rng.random() * 0.02)

        threads = [threading.Thread(target=worker, args=(1000 + t,)) for t in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for i in range(RECORDERS):
            try:
                recorders[i].stop()
            except RuntimeError as error:
                if str(error) != "Not currently recording":
                    unexpected.append(("end", "stop", str(error)))
        del recorders[:]
        assert not unexpected, unexpected
        print("steps done")
    """, tmp_path)
    assert "steps done" in output


def test_other_threads_run_while_one_starts(sound_server, tmp_path):
    ticks = []
    ticking = threading.Event()
    done = threading.Event()

    def tick():
        ticking.set()
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    ticker = threading.Thread(target=tick)
    ticker.start()
    ticking.wait(5)
    windows = []
    recorder = AudioRecorder(str(tmp_path / "out.wav"))
    try:
        for _ in range(3):
            began = time.monotonic()
            recorder.start_with_callback(lambda *block: None)
            windows.append((began, time.monotonic()))
            recorder.stop()
    finally:
        done.set()
        ticker.join()
    largest = 0.0
    for began, ended in windows:
        inside = [began] + [t for t in ticks if began < t < ended] + [ended]
        largest = max(largest, max(b - a for a, b in zip(inside, inside[1:])))
        assert ended - began >= 0.1, "start returned before its pause"
    print(f"largest gap of the ticker during start: {largest * 1000:.1f} ms")
    assert largest < 0.05
