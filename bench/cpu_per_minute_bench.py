"""CPU time per recorded minute of our recorder and its peers, side by side in one run.

    python bench/cpu_per_minute_bench.py [--server pulseaudio|pipewire] [--seconds 20]
        [--rounds 5] [--baseline-site DIR] [--only KEY ...]

Recorders, each a process of its own (bench/recording_child.py), all recording the
monitor of the default sink of a private server while a 440 Hz tone plays into it:
ours writing a WAV file, ours with a no-op callable and ours with a callable computing
the block's peak with numpy (path "" for both); soundcard (480-frame reads) and
sounddevice (480-frame blocks, PortAudio through ALSA's pulse plugin), each computing
the same peak; parec --latency-msec=10 and parec at its default latency, writing a WAV
file. With --baseline-site, ours as installed in that directory (another build, for
example the previous version) runs too, in the same three uses.

The rounds are interleaved: every recorder once per round, in the same order, so that
drifts in the machine's load hit all alike; each ratio is taken within a round and the
median of the rounds is printed. Figures (see recording_common): whole-process CPU per
minute (start-up included), steady-state CPU per minute, context switches per second
and threads in the steady state, blocks delivered per second and the steady cost per
block where the recorder counts them, and the server processes' CPU per minute over
the same steady window. A second table puts the comparisons that matter side by side
(the median ratio, and the least and greatest of the rounds for the steady one):
ours with the numpy peak callable against sounddevice and soundcard with the same
consumer, the file-only and no-op recorders against parec --latency-msec=10, and, with
a baseline, each of ours against the same use before.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys

import recording_common as rc


def print_table(recorders, results) -> None:
    print(f"   {'recorder':<44} {'CPU s/min':>9} {'steady':>7} {'x parec10':>9} {'x parec10':>9} "
          f"{'x ours':>7} {'cs/s':>6} {'threads':>7} {'blocks/s':>8} {'us/block':>8} {'server':>7}")
    print(f"   {'':<44} {'(whole)':>9} {'':>7} {'(whole)':>9} {'(steady)':>9} {'(steady)':>7} {'steady':>6} "
          f"{'':>7} {'':>8} {'steady':>8} {'s/min':>7}")
    for recorder in recorders:
        rows = results[recorder.key]
        whole = rc.median_of(rows, rc.Measurement.per_minute)
        steady = rc.median_of(rows, rc.Measurement.steady_per_minute)
        switches = rc.median_of(rows, rc.Measurement.steady_switches_per_second)
        threads = max(row.threads for row in rows)
        server = rc.median_of(rows, rc.Measurement.server_per_minute)
        blocks = blocks_per_second(rows)
        per_block = (f"{steady / 60 / blocks * 1e6:8.0f}" if blocks > 0 else f"{'-':>8}")
        print(f"   {recorder.label:<44} {whole:9.3f} {steady:7.3f} "
              f"{rc.median_of_ratios(results, recorder.key, 'parec_10ms', rc.Measurement.per_minute):9.2f} "
              f"{rc.median_of_ratios(results, recorder.key, 'parec_10ms', rc.Measurement.steady_per_minute):9.2f} "
              f"{rc.median_of_ratios(results, recorder.key, 'ours_wav', rc.Measurement.steady_per_minute):7.2f} "
              f"{switches:6.0f} {threads:7d} {blocks if blocks else float('nan'):8.1f} "
              f"{per_block} {server:7.3f}")


# (what is compared, the recorder, the reference): each row's ratios are the median
# over rounds of the recorder's figure divided by the reference's in the same round.
COMPARISONS = [
    ("numpy peak: ours / sounddevice", "ours_peak", "sounddevice"),
    ("numpy peak: ours before / sounddevice", "before_peak", "sounddevice"),
    ("numpy peak: ours / soundcard", "ours_peak", "soundcard"),
    ("numpy peak: ours before / soundcard", "before_peak", "soundcard"),
    ("numpy peak: ours / ours before", "ours_peak", "before_peak"),
    ("WAV only: ours / parec --latency-msec=10", "ours_wav", "parec_10ms"),
    ("WAV only: ours before / parec --latency-msec=10", "before_wav", "parec_10ms"),
    ("WAV only: ours / ours before", "ours_wav", "before_wav"),
    ("no-op callable: ours / parec --latency-msec=10", "ours_noop", "parec_10ms"),
    ("no-op callable: ours before / parec --latency-msec=10", "before_noop", "parec_10ms"),
    ("no-op callable: ours / ours before", "ours_noop", "before_noop"),
]


def blocks_per_second(rows) -> float:
    return statistics.median(row.report.get("blocks", 0) / row.seconds for row in rows)


def print_comparisons(results) -> None:
    print(f"   {'comparison':<54} {'steady':>7} {'(rounds)':>13} {'whole':>7} {'blocks/s':>17}")
    for label, key, reference in COMPARISONS:
        if key not in results or reference not in results:
            continue
        blocks = [blocks_per_second(results[k]) for k in (key, reference)]
        shown = " vs ".join(f"{b:.0f}" if b > 0 else "-" for b in blocks)
        steady = rc.ratios_by_round(results, key, reference, rc.Measurement.steady_per_minute)
        spread = f"{min(steady):.2f}-{max(steady):.2f}" if steady else "-"
        print(f"   {label:<54} "
              f"{rc.median_of_ratios(results, key, reference, rc.Measurement.steady_per_minute):6.2f}x {spread:>13} "
              f"{rc.median_of_ratios(results, key, reference, rc.Measurement.per_minute):6.2f}x {shown:>17}")


def run(kind: str, options) -> None:
    recorders = rc.peer_recorders(options.baseline_site)
    if options.only:
        known = {r.key for r in recorders}
        unknown = set(options.only) - known
        if unknown:
            sys.exit(f"unknown recorder(s) {', '.join(sorted(unknown))}; known: {', '.join(sorted(known))}")
        recorders = [r for r in recorders if r.key in options.only]
    with rc.server_session(kind) as (work, server):
        print(f"== CPU per recorded minute on {server.describe()} ({kind}; server processes: "
              f"{', '.join(f'{name} {pid}' for name, pid in server.processes().items())})")
        print(f"   {options.rounds} interleaved rounds of {options.seconds:g} s; steady window from "
              f"{rc.STEADY_FROM:g} s after launch to the stop; {rc.load_line()}")
        with rc.tone_player(rc.child_environment(server)):
            idle_before = server.cpu_seconds()
            rc.time.sleep(5)
            print(f"   server while only the tone plays: {(server.cpu_seconds() - idle_before) / 5 * 60:.3f} CPU s/min")
            results = rc.interleaved_rounds(recorders, server, work, options.seconds, options.rounds)
        print()
        print_table(recorders, results)
        print()
        print_comparisons(results)
        print(f"   (after the rounds: {rc.load_line()})")
        print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser)
    rc.add_round_options(parser)
    parser.add_argument("--baseline-site", help="a directory holding another build of the kelvane package")
    parser.add_argument("--only", action="append", metavar="KEY",
                        help="measure only this recorder (repeatable; for example ours_wav, parec_10ms)")
    options = parser.parse_args()
    if options.baseline_site:
        options.baseline_site = os.path.abspath(options.baseline_site)
    for kind in options.server or ["pulseaudio"]:
        run(kind, options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
