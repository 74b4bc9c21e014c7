"""The CPU of a Stream that records both sides of a call against one that records the
system side alone, side by side in one run, on private sound servers that this script
starts and stops.

    python bench/call_cpu_bench.py [--server pulseaudio|pipewire] [--seconds 20] [--rounds 5]

A 440 Hz tone plays into the default sink and a 300 Hz tone is written into the
server's microphone (its pipe source) in real time, as a microphone delivers,
throughout. In interleaved rounds (each recorder once per round, in the same order),
every recorder a process of its own measured from outside (see recording_common):

- `Stream(samplerate=16000, channels=1)` and `Stream(microphone=True, samplerate=16000,
  channels=1)`, each read as its blocks come;
- the same two in 1 s blocks (`blocksize=16000`);

each consumer counting frames. Printed: each run's steady CPU as it ends, then for each
pair the ratio of the call's steady CPU to the system side's, round by round, and its
median with the aim beside it (<= 1.5x), and the table of every recorder's figures.
"""

from __future__ import annotations

import argparse
import os
import select
import statistics
import sys
import threading
import time

import numpy as np

import recording_common as rc
from sound_server import INPUTS, MICROPHONE

# (what, the call's recorder, the system side's alone)
PAIRS = [
    ("blocks as they come", "call_16k_mono", "stream_16k_mono"),
    ("1 s blocks", "call_16k_mono_1s", "stream_16k_mono_1s"),
]
AIM = 1.5
# Seconds between two writes into the microphone: on PulseAudio the pipe source hands
# each write on at once, so this is the size of the microphone's packets. 30 ms is what
# a recording asks the server for (a sound card's source then delivers in such
# fragments); at 10 ms the call's microphone woke its capture thread three times as
# often as a microphone does, and the call cost 1.7-2.2x the system side alone.
FEED_STEP = 0.03


class MicrophoneTone:
    """Writes a 300 Hz tone at 0.25 into the input's fifo, paced by the monotonic clock
    (what a thread that stalled missed is not made up at once). While nobody records the
    input the server may stop reading the fifo: what does not fit is dropped, as a
    microphone nobody listens to loses what it hears. A context manager."""

    def __init__(self, server: rc.BenchServer):
        self.format = INPUTS[MICROPHONE].format
        self.fifo = server.server.directory / f"{MICROPHONE}.fifo"
        period = np.arange(self.format.rate) / self.format.rate  # one second: whole periods
        tone = (0.25 * np.sin(2 * np.pi * 300 * period)).astype("<f4")
        self.second = np.repeat(tone, self.format.channels).tobytes()
        self.frame_bytes = 4 * self.format.channels
        self.stopping = threading.Event()
        self.fd: int | None = None
        self.thread = threading.Thread(target=self._feed, name="microphone tone", daemon=True)

    def _feed(self) -> None:
        assert self.fd is not None
        at = 0  # the next frame of the second to write
        written_until = time.monotonic()
        while not self.stopping.wait(FEED_STEP):
            now = time.monotonic()
            frames = round(min(now - written_until, 2 * FEED_STEP) * self.format.rate)
            written_until = now
            while frames:
                # Pieces of at most PIPE_BUF bytes: a pipe takes each whole or not at all,
                # so no frame is ever split.
                take = min(frames, self.format.rate - at, select.PIPE_BUF // self.frame_bytes)
                try:
                    os.write(self.fd, memoryview(self.second)[at * self.frame_bytes:(at + take) * self.frame_bytes])
                except BlockingIOError:
                    pass
                at = (at + take) % self.format.rate
                frames -= take

    def __enter__(self) -> MicrophoneTone:
        # The server holds the fifo open for reading, so this does not block.
        self.fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.thread.start()
        return self

    def __exit__(self, *exception) -> None:
        self.stopping.set()
        self.thread.join()
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def recorders() -> list[rc.Recorder]:
    by_key = {r.key: r for r in rc.user_facing_recorders()}
    # Each call right after the system side alone, in every round.
    return [by_key[key] for _, call, alone in PAIRS for key in (alone, call)]


def print_table(chosen: list[rc.Recorder], results) -> None:
    print(f"   {'recorder':<52} {'CPU s':>6} {'CPU s/min':>9} {'cs/s':>6} {'capture':>7} {'threads':>7} "
          f"{'blocks/s':>8} {'server':>7}")
    print(f"   {'':<52} {'whole':>6} {'steady':>9} {'steady':>6} {'cs/s':>7} {'':>7} {'':>8} {'s/min':>7}")
    for recorder in chosen:
        rows = results[recorder.key]
        blocks = statistics.median(row.report.get("blocks", 0) / row.seconds for row in rows)
        print(f"   {recorder.label:<52} {rc.median_of(rows, rc.Measurement.whole_cpu):6.3f} "
              f"{rc.median_of(rows, rc.Measurement.steady_per_minute):9.3f} "
              f"{rc.median_of(rows, rc.Measurement.steady_switches_per_second):6.0f} "
              f"{rc.median_of(rows, rc.Measurement.capture_wakeups_per_second):7.1f} "
              f"{max(row.threads for row in rows):7d} {blocks:8.1f} "
              f"{rc.median_of(rows, rc.Measurement.server_per_minute):7.3f}")
    print("   (capture cs/s: the busiest thread that Python did not start)")


def print_ratios(results) -> None:
    for what, call, alone in PAIRS:
        ratios = rc.ratios_by_round(results, call, alone, rc.Measurement.steady_per_minute)
        rounds = ", ".join(f"{ratio:.2f}" for ratio in ratios)
        print(f"   call / system alone, {what}, steady CPU: median {statistics.median(ratios):.2f}x "
              f"(rounds: {rounds})  [aim <= {AIM:g}x]")


def run(kind: str, options) -> None:
    chosen = recorders()
    with rc.server_session(kind) as (work, server):
        print(f"== both sides of a call against the system side alone on {server.describe()} ({kind})")
        print(f"   {options.rounds} interleaved rounds, {options.seconds:g} s a run; steady window from "
              f"{rc.STEADY_FROM:g} s after launch; {rc.load_line()}", flush=True)
        with rc.tone_player(rc.child_environment(server)), MicrophoneTone(server):
            results = rc.interleaved_rounds(chosen, server, work, options.seconds, options.rounds)
        print()
        print_table(chosen, results)
        print()
        print(f"   -- after the runs: {rc.load_line()}")
        print_ratios(results)
        print(flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser)
    rc.add_round_options(parser)
    options = parser.parse_args()
    for kind in options.server or ["pulseaudio", "pipewire"]:
        run(kind, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
