"""Delay from a click played into the sink to its arrival in user code, for our
recorder and its peers, all listening to the same clicks in one run.

    python bench/click_latency_bench.py [--server pulseaudio|pipewire] [--clicks 300]
        [--baseline-site DIR]

A playback stream (libpulse-simple through ctypes, 10 ms target latency) is fed with
silence in 5 ms chunks, with one full-scale frame every 100 to 115 ms (at a random
frame of its chunk, so that no click keeps one phase against the recorders' fragments). Right after the chunk
holding a click is written, the time and the stream's reported latency give the
instant the click is played. Every listener is a process of its own
(bench/recording_child.py) that notes when a block holding the click reaches its
code: ours (a callable), soundcard (480-frame reads), sounddevice (480-frame blocks)
and parec --latency-msec=10 (its output read through a pipe). Clicks next to a jump in
the played stream (an underrun, or a latency report that disagrees with its
neighbours by more than 2 ms) are left out, for every listener alike.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

import recording_common as rc


def listeners(baseline_site: str | None) -> list[rc.Recorder]:
    return [r for r in rc.peer_recorders(baseline_site) if r.clicks_command is not None]


def print_delays(chosen: list[rc.Recorder], delays: dict[str, rc.Delays], reference_key: str) -> None:
    labels = {"ours_wav": "ours", "before_wav": "ours before", "soundcard": "soundcard",
              "sounddevice": "sounddevice", "parec_10ms": "parec --latency-msec=10"}
    for title, figure in ((f"written -> arrival (the player's {rc.PLAYER_LATENCY_MS} ms buffer included)",
                           lambda d: d.from_write),
                          ("played -> arrival (write + the player's reported latency)", lambda d: d.from_play)):
        reference = figure(delays[reference_key])
        reference_median = statistics.median(reference) if reference else float("nan")
        print(f"   {title}")
        print(f"   {'listener':<26} {'median ms':>9} {'p95 ms':>7} {'max ms':>7} {'min ms':>7} {'count':>6} "
              f"{'median x ours':>13}")
        for recorder in chosen:
            values = figure(delays[recorder.key])
            label = labels.get(recorder.key, recorder.label)
            if not values:
                print(f"   {label:<26} no click heard")
                continue
            median = statistics.median(values)
            print(f"   {label:<26} {median:9.2f} {rc.percentile(values, 95):7.2f} {max(values):7.2f} "
                  f"{min(values):7.2f} {len(values):6d} {median / reference_median:13.2f}")


def run(kind: str, options) -> None:
    chosen = listeners(options.baseline_site)
    with rc.server_session(kind) as (_, server):
        print(f"== Click played -> arrival in user code on {server.describe()} ({kind})")
        print(f"   {options.clicks} clicks heard by {len(chosen)} listeners at once; {rc.load_line()}")
        delays = rc.click_session(chosen, server, options.clicks)
        print_delays(chosen, delays, "ours_wav")
        print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser)
    parser.add_argument("--clicks", type=int, default=300)
    parser.add_argument("--baseline-site", help="a directory holding another build of the kelvane package")
    options = parser.parse_args()
    if options.baseline_site:
        options.baseline_site = os.path.abspath(options.baseline_site)
    for kind in options.server or ["pulseaudio"]:
        run(kind, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
