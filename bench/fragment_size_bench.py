"""The fragment size a loopback stream asks the server for, chosen by measurement.

    python bench/fragment_size_bench.py [--server pulseaudio --server pipewire]
        [--fragments 5,10,15,20,30,40] [--seconds 15] [--rounds 3] [--clicks 200]
        [--loss-rounds 8] [--loss-seconds 4]

For each fragment size, the recorder's engine (build/bench/bench/fragment_recorder:
no Python, so only what the size changes) records the monitor of the default sink
while a 440 Hz tone plays: its own steady-state CPU and the server processes' CPU over
the same window (PulseAudio: pulseaudio; PipeWire: pipewire, pipewire-pulse and
wireplumber), in interleaved rounds. Then one click run, in which every size and
soundcard (480-frame reads) hear the same clicks (see click_latency_bench.py), gives
the click latency of each against soundcard's. Last, with every CPU kept busy, each
size records a random pattern played into the sink, in interleaved rounds: the frames
of the pattern missing from its recording are counted, in pieces of 64 frames
(silence the server put in does not count: nothing of the pattern is lost by it).

The choice: nothing may be lost. Among the sizes that lost no frame in any round on
any server, the one with the least whole-system CPU (client + server, summed over the
servers measured); the click latency of each is shown beside it.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import recording_common as rc
from helpers import find, read_wav, sounding_frames, to_pcm16

MOST_P95_MS = 20.0


@contextlib.contextmanager
def busy_cpus():
    """Every CPU kept busy by a process of its own, as on a loaded machine."""
    burners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        for burner in burners:
            burner.kill()
            burner.wait()


def missing_frames(written: np.ndarray, expected: np.ndarray, channels: int) -> int:
    """The frames of `expected` (16-bit) that are not in the recording `written`, from
    the pattern's start, leaving out the all-zero frames a server puts in as silence."""
    sounding = sounding_frames(written, channels)
    at = find(sounding, expected[:64 * channels])
    if at < 0:
        return len(expected) // channels
    received = sounding[at:at + len(expected)]
    if np.array_equal(received, expected):
        return 0
    # Something is missing or changed: count the pattern's 64-frame pieces not found
    # (at least one frame, should every piece be there but out of order).
    piece = 64 * channels
    pieces = range(0, len(expected) - piece + 1, piece)
    return max(1, sum(piece // channels for start in pieces if find(received, expected[start:start + piece]) < 0))


def frames_lost_under_load(server: rc.BenchServer, work, fragments: list[float], rounds: int,
                           seconds: float) -> dict[float, list[int]]:
    """For each size, the frames of a played random pattern missing from its recording,
    one count per round, while every CPU is busy."""
    rng = np.random.default_rng(11)
    lead_in = rng.uniform(-1, 1, rc.RATE // 5 * rc.CHANNELS).astype("<f4")
    pattern = rng.uniform(-1, 1, int(rc.RATE * seconds) * rc.CHANNELS).astype("<f4")
    played, expected = np.concatenate([lead_in, pattern]).tobytes(), to_pcm16(pattern)
    lost: dict[float, list[int]] = {fragment: [] for fragment in fragments}
    with busy_cpus():
        for _ in range(rounds):
            for fragment in fragments:
                path = work / f"loss-{fragment:g}.wav"
                recorder = subprocess.Popen([str(rc.FRAGMENT_RECORDER), f"{fragment:g}", "wav", str(path)],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                            env=rc.child_environment(server))
                try:
                    if recorder.stdout.readline().strip() != "ready":
                        raise RuntimeError(f"the {fragment:g} ms recorder did not start")
                    server.server.play(played, rc.SINK, sample_format="float32le")
                    time.sleep(0.5)  # what the sink played last reaches the recording
                finally:
                    recorder.communicate(timeout=rc.COMMAND_TIMEOUT)  # closing its input stops it
                _, _, written = read_wav(path)
                lost[fragment].append(missing_frames(written, expected, rc.CHANNELS))
    return lost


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
            print(f"   frames of a {options.loss_seconds:g} s pattern lost with every CPU busy, "
                  f"{options.loss_rounds} interleaved rounds:")
            lost = frames_lost_under_load(server, work, fragments, options.loss_rounds, options.loss_seconds)
            for fragment in fragments:
                counts = lost[fragment]
                rows[fragment]["lost"] = sum(counts)
                rows[fragment]["rounds_lost"] = sum(1 for count in counts if count)
                print(f"   {fragment:6g}ms  lost in {rows[fragment]['rounds_lost']:g} of {len(counts)} rounds; "
                      f"frames per round: {', '.join(str(count) for count in counts)}")
            print()
        finally:
            server.stop()
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rc.add_server_option(parser, 'both')
    parser.add_argument("--fragments", default="5,10,15,20,30,40", help="fragment sizes in ms, comma-separated")
    parser.add_argument("--seconds", type=float, default=15, help="length of each recording")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--clicks", type=int, default=200)
    parser.add_argument("--loss-rounds", type=int, default=8, help="rounds of the loss check under load")
    parser.add_argument("--loss-seconds", type=float, default=4, help="length of the pattern it plays")
    options = parser.parse_args()
    if not rc.FRAGMENT_RECORDER.exists():
        sys.exit(f"{rc.FRAGMENT_RECORDER} is missing: build the benchmarks first (scripts/bench.sh)")
    fragments = [float(f) for f in options.fragments.split(",")]
    by_server = {kind: run(kind, options, fragments) for kind in options.server or ["pulseaudio", "pipewire"]}

    print(f"== Choice: least whole-system CPU (client + server, summed over {', '.join(by_server)}) among the sizes "
          f"that lost nothing under load on every server (click latency against soundcard's, p95 against "
          f"{MOST_P95_MS:g} ms)")
    lossless = []
    for fragment in fragments:
        rows = {kind: by_server[kind][fragment] for kind in by_server}
        total = sum(row["client"] + row["server"] for row in rows.values())
        lost = sum(row["lost"] for row in rows.values())
        latency = "; ".join(f"{kind} median {row['median']:.1f} (soundcard {row['reference']:.1f}), p95 {row['p95']:.1f}"
                            for kind, row in rows.items())
        verdict = "lost nothing" if lost == 0 else f"lost {lost:g} frames"
        print(f"   {fragment:6g} ms: {verdict}; CPU {total:7.3f} s/min; {latency}")
        if lost == 0:
            lossless.append((total, fragment))
    if lossless:
        print(f"   chosen: {min(lossless)[1]:g} ms")
    else:
        print("   no size lost nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
