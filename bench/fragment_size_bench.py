"""The fragment size a loopback stream asks the server for, chosen by measurement.

    python bench/fragment_size_bench.py [--server pulseaudio --server pipewire]
        [--fragments 5,10,15,20,30,40] [--seconds 15] [--rounds 3] [--clicks 200]

For each fragment size, the recorder's engine (build/bench/bench/fragment_recorder:
no Python, so only what the size changes) records the monitor of the default sink
while a 440 Hz tone plays: its own steady-state CPU and the server processes' CPU over
the same window (PulseAudio: pulseaudio; PipeWire: pipewire, pipewire-pulse and
wireplumber), in interleaved rounds. Then one click run, in which every size and
soundcard (480-frame reads) hear the same clicks (see click_latency_bench.py), gives
the click latency of each against soundcard's. The choice: the size with the least
whole-system CPU (client + server, summed over the servers measured) among those
whose median click latency stays below soundcard's on every server; the p95 is shown
against 20 ms.
"""

from __future__ import annotations

import argparse
import statistics
import sys

import recording_common as rc

MOST_P95_MS = 20.0


def run(kind: str, options, fragments: list[float]) -> dict[float, dict[str, float]]:
    recorders = rc.fragment_recorders(fragments)
    soundcard = next(r for r in rc.peer_recorders() if r.key == "soundcard")
    with rc.work_directory() as work:
        server = rc.BenchServer(kind, work / "server")
        rows: dict[float, dict[str, float]] = {}
        try:
            server.start()
            print(f"== Fragment size on {server.describe()} ({kind}; server processes: "
                  f"{', '.join(server.processes())})")
            print(f"   {options.rounds} interleaved rounds of {options.seconds:g} s per size; {rc.load_line()}")
            with rc.tone_player(rc.child_environment(server)):
                results = rc.interleaved_rounds(recorders, server, work, options.seconds, options.rounds)
            # One click run: every size and soundcard hear the same clicks. On PipeWire the
            # graph then runs at the shortest latency any of them asks for, as it would for
            # a recorder beside other clients; what the size still changes is how much
            # pipewire-pulse gathers before it hands the recording over.
            heard = rc.click_session(recorders + [soundcard], server, options.clicks)
            reference = heard["soundcard"].from_write
            reference_median = statistics.median(reference) if reference else float("nan")
            print()
            print(f"   {'fragment':>8} {'client':>7} {'server':>7} {'total':>7} {'cs/s':>6} {'click median':>12} "
                  f"{'p95':>6}   (CPU s/min, steady; click ms from the write, the player's {rc.PLAYER_LATENCY_MS} ms "
                  "buffer included)")
            for fragment, recorder in zip(fragments, recorders):
                measurements = results[recorder.key]
                client = rc.median_of(measurements, rc.Measurement.steady_per_minute)
                server_cpu = rc.median_of(measurements, rc.Measurement.server_per_minute)
                switches = rc.median_of(measurements, rc.Measurement.steady_switches_per_second)
                delays = heard[recorder.key].from_write
                median = statistics.median(delays) if delays else float("nan")
                p95 = rc.percentile(delays, 95)
                rows[fragment] = {"client": client, "server": server_cpu, "median": median, "p95": p95,
                                  "reference": reference_median}
                print(f"   {fragment:6g}ms {client:7.3f} {server_cpu:7.3f} {client + server_cpu:7.3f} {switches:6.0f} "
                      f"{median:12.2f} {p95:6.2f}")
            print(f"   {'soundcard':>8} {'':>7} {'':>7} {'':>7} {'':>6} {reference_median:12.2f} "
                  f"{rc.percentile(reference, 95):6.2f}   (in the same click run)")
            print(f"   (after: {rc.load_line()})")
            print()
        finally:
            server.stop()
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", action="append", choices=("pulseaudio", "pipewire"),
                        help="the kind of private server (repeat for both; default both)")
    parser.add_argument("--fragments", default="5,10,15,20,30,40", help="fragment sizes in ms, comma-separated")
    parser.add_argument("--seconds", type=float, default=15, help="length of each recording")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clicks", type=int, default=200)
    options = parser.parse_args()
    if not rc.FRAGMENT_RECORDER.exists():
        sys.exit(f"{rc.FRAGMENT_RECORDER} is missing: build the benchmarks first (scripts/bench.sh)")
    fragments = [float(f) for f in options.fragments.split(",")]
    by_server = {kind: run(kind, options, fragments) for kind in options.server or ["pulseaudio", "pipewire"]}

    print(f"== Choice: least whole-system CPU (client + server, summed over {', '.join(by_server)}) among the sizes "
          f"whose median click latency is below soundcard's on every server (p95 against {MOST_P95_MS:g} ms)")
    eligible = []
    for fragment in fragments:
        rows = {kind: by_server[kind][fragment] for kind in by_server}
        total = sum(row["client"] + row["server"] for row in rows.values())
        fits = all(row["median"] < row["reference"] for row in rows.values())
        latency = "; ".join(f"{kind} median {row['median']:.1f} (soundcard {row['reference']:.1f}), p95 {row['p95']:.1f}"
                            for kind, row in rows.items())
        print(f"   {fragment:6g} ms: CPU {total:7.3f} s/min; {'fits' if fits else 'does not fit'}; {latency}")
        if fits:
            eligible.append((total, fragment))
    if eligible:
        print(f"   chosen: {min(eligible)[1]:g} ms")
    else:
        print("   no size fits")
    return 0


if __name__ == "__main__":
    sys.exit(main())
