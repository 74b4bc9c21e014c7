"""The user-facing layer, kelvane.Stream and the command line, against its peers, side
by side in one run, on private sound servers that this script starts and stops.

    python bench/stream_bench.py [--server pulseaudio|pipewire] [--seconds 12] [--rounds 3]
        [--cycles 20] [--baseline-site DIR] [--only KEY ...]

Every recorder is a process of its own, measured from outside (see recording_common),
recording the default sink's monitor while a 440 Hz tone plays into it, in interleaved
rounds (each ratio is taken within a round; the median of the rounds is printed):

- for --seconds: a Stream of 1 s blocks (blocksize=48000) and a Stream of blocks as
  they come, each consumer computing a 10 ms level meter (the peak of every 480
  frames, vectorised over the block); sounddevice with a 480-frame callback computing
  one peak per call; parec at its default latency writing a WAV;
- for 30 s: the command line (`python -m kelvane record OUT.wav --seconds 30`, the
  device-format WAV) with its output on a pseudo-terminal (the meter redrawn ten times
  a second) and to a pipe (a meter line a second); parec --latency-msec=10 writing a
  WAV for as long.

With --baseline-site, the Stream consumers and the command line of the build installed
in DIR run too, right after ours ("before"). Then --cycles streams of each build and of
sounddevice (480-frame callback) are started and closed one after another: Stream's
start() to its first block and close(); sounddevice's start() to its first call and
stop() (its open and close are shown too).

Printed per server: each recorder's CPU (whole process, its start-up included, and per
minute over the steady window), context switches per second of the process, of its
busiest thread that Python did not start (in ours, the capture thread) and of its
Python threads (the consumer), blocks per second and the server's CPU per minute; the
start and close times; then one line per figure that the user-facing layer aims at,
with the aim beside it. --only KEY (repeatable) runs only those recorders; besides the
keys above (stream_meter_1s, stream_meter, sounddevice, parec, cli_terminal, cli_pipe,
parec_10ms), stream_480 and stream_16k_mono are Streams of 480-frame blocks and at 16 kHz
mono (soxr) whose consumers count frames.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import statistics
import subprocess
import sys

import recording_common as rc

DEFAULT_KEYS = ("stream_meter_1s", "stream_meter", "sounddevice", "parec", "cli_terminal", "cli_pipe", "parec_10ms")
START_STOP_TIMEOUT = 300


def recorders(options) -> list[rc.Recorder]:
    """The chosen recorders, each of ours followed by its "before", the 30 s ones last."""
    peers = {r.key: r for r in rc.peer_recorders()}
    chosen = {r.key: r for r in rc.user_facing_recorders(options.baseline_site)}
    chosen["sounddevice"] = peers["sounddevice"]
    chosen["parec"] = peers["parec"]
    chosen["parec_10ms"] = dataclasses.replace(peers["parec_10ms"], label=f"parec --latency-msec=10, "
                                               f"{rc.CLI_SECONDS:g} s", seconds=rc.CLI_SECONDS)
    keys = options.only or DEFAULT_KEYS
    unknown = set(keys) - set(chosen)
    if unknown:
        sys.exit(f"unknown recorder(s) {', '.join(sorted(unknown))}; known: "
                 f"{', '.join(sorted(k for k in chosen if not k.startswith('before_')))}")
    ordered = [key for key in chosen if not key.startswith("before_") and key in keys]
    ordered.sort(key=lambda key: chosen[key].seconds is not None)  # the 30 s ones together, last
    return [chosen[k] for key in ordered for k in (key, "before_" + key) if k in chosen]


def print_table(chosen: list[rc.Recorder], results) -> None:
    print(f"   {'recorder':<52} {'CPU s':>6} {'CPU s/min':>9} {'cs/s':>6} {'capture':>7} {'Python':>6} "
          f"{'threads':>7} {'blocks/s':>8} {'server':>7}")
    print(f"   {'':<52} {'whole':>6} {'steady':>9} {'steady':>6} {'cs/s':>7} {'cs/s':>6} "
          f"{'':>7} {'':>8} {'s/min':>7}")
    for recorder in chosen:
        rows = results[recorder.key]
        blocks = statistics.median(row.report.get("blocks", 0) / row.seconds for row in rows)
        shown_blocks = f"{blocks:8.1f}" if blocks else f"{'-':>8}"
        python = (f"{rc.median_of(rows, rc.Measurement.python_wakeups_per_second):6.1f}"
                  if rows[0].python_threads() else f"{'-':>6}")
        print(f"   {recorder.label:<52} {rc.median_of(rows, rc.Measurement.whole_cpu):6.3f} "
              f"{rc.median_of(rows, rc.Measurement.steady_per_minute):9.3f} "
              f"{rc.median_of(rows, rc.Measurement.steady_switches_per_second):6.0f} "
              f"{rc.median_of(rows, rc.Measurement.capture_wakeups_per_second):7.1f} {python} "
              f"{max(row.threads for row in rows):7d} {shown_blocks} "
              f"{rc.median_of(rows, rc.Measurement.server_per_minute):7.3f}")
    print("   (capture cs/s: the busiest thread that Python did not start; for parec and the command line, the "
          "busiest thread)")


def start_stop(library: str, cycles: int, server: rc.BenchServer, env: dict[str, str]) -> dict[str, list[float]]:
    command = rc.python_child("startstop", library, str(cycles))
    result = subprocess.run(command, env={**rc.child_environment(server), **env}, capture_output=True, text=True,
                            timeout=START_STOP_TIMEOUT)
    if result.returncode != 0:
        raise RuntimeError(f"startstop {library} exited with {result.returncode}: {result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def start_stop_runs(options, server: rc.BenchServer) -> dict[str, dict[str, list[float]]]:
    runs = {"ours": start_stop("ours", options.cycles, server, {})}
    if options.baseline_site:
        runs["before"] = start_stop("ours", options.cycles, server, {"PYTHONPATH": options.baseline_site})
    runs["sounddevice"] = start_stop("sounddevice", options.cycles, server, {"PULSE_SOURCE": rc.MONITOR})
    return runs


def milliseconds(values: list[float]) -> str:
    return f"{statistics.median(values) * 1000:6.1f} ms ({min(values) * 1000:.1f}-{max(values) * 1000:.1f})"


def print_start_stop(runs: dict[str, dict[str, list[float]]]) -> None:
    print(f"   {'':<14} {'step':<12} median (least-greatest) of {len(runs['ours']['start'])}")
    for build, steps in runs.items():
        for step, values in steps.items():
            print(f"   {build:<14} {step:<12} {milliseconds(values)}")


# The ratios aimed at: (what, the recorder, the reference, the figure, the aim on each
# kind of server; a kind that is not listed has none).
RATIO_AIMS = [
    ("Stream 1 s blocks + 10 ms meter / parec (default latency), steady CPU", "stream_meter_1s", "parec",
     rc.Measurement.steady_per_minute, {"pulseaudio": "<= 1.15x parec"}),
    ("Stream 1 s blocks + 10 ms meter / sounddevice, steady CPU", "stream_meter_1s", "sounddevice",
     rc.Measurement.steady_per_minute, {"pipewire": "<= 0.35x sounddevice"}),
    ("Stream blocks as they come + 10 ms meter / sounddevice, steady CPU", "stream_meter", "sounddevice",
     rc.Measurement.steady_per_minute, {"pulseaudio": "<= 0.8x sounddevice", "pipewire": "<= 0.8x sounddevice"}),
    (f"command line .wav {rc.CLI_SECONDS:g} s, meter on (terminal) / parec --latency-msec=10, whole CPU",
     "cli_terminal", "parec_10ms", rc.Measurement.whole_cpu,
     {"pulseaudio": "<= 1.0x parec", "pipewire": "<= 1.0x parec"}),
    (f"command line .wav {rc.CLI_SECONDS:g} s, meter off (pipe) / parec --latency-msec=10, whole CPU",
     "cli_pipe", "parec_10ms", rc.Measurement.whole_cpu, {"pulseaudio": "<= 1.0x parec", "pipewire": "<= 1.0x parec"}),
]
START_AIM_MS = 30
CLOSE_AIM_MS = 15


def aim_text(aims: dict[str, str], kind: str) -> str:
    return f"aim {aims[kind]}" if kind in aims else f"no aim on {kind}"


def print_aims(kind: str, results, runs) -> None:
    for what, key, reference, figure, aims in RATIO_AIMS:
        if key not in results or reference not in results:
            continue
        line = f"   {what}: {ratio_text(results, key, reference, figure)}"
        if "before_" + key in results:
            line += f"; before {rc.median_of_ratios(results, 'before_' + key, reference, figure):.2f}x"
        print(f"{line}  [{aim_text(aims, kind)}]")

    if "parec_10ms" in results:
        parec = rc.median_of(results["parec_10ms"], rc.Measurement.steady_switches_per_second)
        for key in ("stream_meter_1s", "stream_meter"):
            if key not in results:
                continue
            line = (f"   capture thread wake-ups/s, {rc.STREAM_MODES[key][1]}: "
                    f"{rc.median_of(results[key], rc.Measurement.capture_wakeups_per_second):.1f}")
            if "before_" + key in results:
                line += f" (before {rc.median_of(results['before_' + key], rc.Measurement.capture_wakeups_per_second):.1f})"
            print(f"{line} against parec --latency-msec=10's {parec:.1f}  [aim <= parec's]")

    pulse_only = "" if kind == "pulseaudio" else f"; no aim on {kind}"
    ours, peer = runs["ours"], runs["sounddevice"]
    before = runs.get("before")
    line = f"   Stream().start() -> first block: median {statistics.median(ours['first block']) * 1000:.1f} ms"
    if before:
        line += f" (before {statistics.median(before['first block']) * 1000:.1f} ms)"
    print(f"{line}; sounddevice start() -> first call {statistics.median(peer['first block']) * 1000:.1f} ms  "
          f"[aim <= {START_AIM_MS} ms on pulseaudio{pulse_only}]")
    line = f"   Stream close(): median {statistics.median(ours['close']) * 1000:.1f} ms"
    if before:
        line += f" (before {statistics.median(before['close']) * 1000:.1f} ms)"
    print(f"{line}; sounddevice stop() {statistics.median(peer['stop']) * 1000:.1f} ms  "
          f"[aim <= {CLOSE_AIM_MS} ms on pulseaudio{pulse_only}]")


def ratio_text(results, key: str, reference: str, figure) -> str:
    ratios = rc.ratios_by_round(results, key, reference, figure)
    if not ratios:
        return "-"
    return f"{statistics.median(ratios):.2f}x (rounds {min(ratios):.2f}-{max(ratios):.2f})"


def run(kind: str, options) -> None:
    chosen = recorders(options)
    with rc.server_session(kind) as (work, server):
        print(f"== Stream and the command line against their peers on {server.describe()} ({kind})")
        print(f"   {options.rounds} interleaved rounds, {options.seconds:g} s a run ({rc.CLI_SECONDS:g} s for the "
              f"command line and parec --latency-msec=10); steady window from {rc.STEADY_FROM:g} s after launch; "
              f"{rc.load_line()}", flush=True)
        with rc.tone_player(rc.child_environment(server)):
            results = rc.interleaved_rounds(chosen, server, work, options.seconds, options.rounds)
            print(f"   start and close, {options.cycles} streams of each one after another", flush=True)
            runs = start_stop_runs(options, server)
        print()
        print_table(chosen, results)
        print()
        print_start_stop(runs)
        print()
        print(f"   -- aims on {kind} (after the runs: {rc.load_line()})")
        print_aims(kind, results, runs)
        print(flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser)
    parser.add_argument("--seconds", type=float, default=12, help="length of each Stream, sounddevice and parec run")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cycles", type=int, default=20, help="streams started and closed, of each")
    parser.add_argument("--baseline-site", help="a directory holding another build of the kelvane package")
    parser.add_argument("--only", action="append", metavar="KEY", help="measure only this recorder (repeatable)")
    options = parser.parse_args()
    if options.baseline_site:
        options.baseline_site = os.path.abspath(options.baseline_site)
    for kind in options.server or ["pulseaudio"]:
        run(kind, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
