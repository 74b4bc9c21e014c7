"""CPU time of recording one application against recording the whole output, side by
side in one run.

    python bench/source_cpu_bench.py [--server pulseaudio|pipewire] [--seconds 20] [--rounds 5]

A 440 Hz tone plays into the default sink of a private server from one pacat process.
Three recorders of ours, each a process of its own with a no-op callable, record it:
the default output (the recorder of _kelvane_native), the same sink chosen as a device,
and the pacat process as an application. The rounds are interleaved as in
cpu_per_minute_bench; the table gives each one's steady and whole-process CPU per
minute, the server's CPU over the same window, and the median ratio of each against
the default output's within a round.
"""

from __future__ import annotations

import argparse
import sys

import recording_common as rc


def recorders(player_pid: int) -> list[rc.Recorder]:
    return [
        rc.Recorder("output", "default output, no-op callable",
                    lambda p: rc.python_child("cpu", "ours-noop", "")),
        rc.Recorder("device", "the sink chosen as a device, no-op callable",
                    lambda p: rc.python_child("cpu", "ours-device-noop", ""), env={"KELVANE_BENCH_DEVICE": rc.SINK}),
        rc.Recorder("application", "the player as an application, no-op callable",
                    lambda p: rc.python_child("cpu", "ours-application-noop", ""),
                    env={"KELVANE_BENCH_APPLICATION": str(player_pid)}),
    ]


def run(kind: str, options) -> None:
    with rc.server_session(kind) as (work, server):
        print(f"== Recording one application against the whole output on {server.describe()} ({kind})")
        print(f"   {options.rounds} interleaved rounds of {options.seconds:g} s; {rc.load_line()}")
        with rc.tone_player(rc.child_environment(server)) as player:
            chosen = recorders(player.process.pid)
            results = rc.interleaved_rounds(chosen, server, work, options.seconds, options.rounds)
        print()
        print(f"   {'recorder':<46} {'CPU s/min':>9} {'steady':>7} {'server':>7} {'x output':>9} {'x output':>9}")
        print(f"   {'':<46} {'(whole)':>9} {'':>7} {'s/min':>7} {'(steady)':>9} {'(whole)':>9}")
        for recorder in chosen:
            rows = results[recorder.key]
            steady = rc.median_of_ratios(results, recorder.key, "output", rc.Measurement.steady_per_minute)
            whole = rc.median_of_ratios(results, recorder.key, "output", rc.Measurement.per_minute)
            print(f"   {recorder.label:<46} {rc.median_of(rows, rc.Measurement.per_minute):9.3f} "
                  f"{rc.median_of(rows, rc.Measurement.steady_per_minute):7.3f} "
                  f"{rc.median_of(rows, rc.Measurement.server_per_minute):7.3f} "
                  f"{steady:8.2f}x {whole:8.2f}x")
        print(f"   (after the rounds: {rc.load_line()})")
        print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser)
    rc.add_round_options(parser)
    options = parser.parse_args()
    for kind in options.server or ["pulseaudio"]:
        run(kind, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
