"""The thread states that a recorder's callable runs in, under every supported version:
each call gets a fresh one, and once the program asked for it the memory of their
frame stacks is reused."""

import threading
import time

import pytest

from helpers import HAS_NATIVE_RECORDER, NO_NATIVE_RECORDER
from kelvane import keep_frame_stack_memory
from kelvane._kelvane_runtime import frame_stack_memory_counts


def native_recorder():
    from kelvane import AudioRecorder

    return AudioRecorder("")


def source_recorder():
    from kelvane._kelvane_sources import SourceRecorder

    return SourceRecorder("", "output")


@pytest.mark.parametrize("make_recorder", [
    pytest.param(native_recorder, id="AudioRecorder",
                 marks=pytest.mark.skipif(not HAS_NATIVE_RECORDER, reason=NO_NATIVE_RECORDER)),
    pytest.param(source_recorder, id="SourceRecorder"),
])
def test_each_block_runs_in_a_fresh_thread_state(sound_server, make_recorder):
    # Per-thread data that one call stores is gone by the next call, while the memory
    # of the calls' frame stacks is reused once the program asked for it: at most the
    # first call's comes from the system.
    keep_frame_stack_memory()
    local = threading.local()
    seen = []

    def remember(block, sample_count, channels, sample_rate):
        seen.append(getattr(local, "mark", None))
        local.mark = len(seen)

    reused_before, allocated_before = frame_stack_memory_counts()
    recorder = make_recorder()
    recorder.start_with_callback(remember)
    time.sleep(0.3)
    recorder.stop()
    reused, allocated = frame_stack_memory_counts()
    assert len(seen) > 2
    assert seen == [None] * len(seen)
    assert allocated - allocated_before <= 1
    assert reused - reused_before >= len(seen) - 1
