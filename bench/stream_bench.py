"""CPU time per recorded minute of a kelvane.Stream consumer against a bare no-op
callable, against a private sound server that this script starts and stops.

    python bench/stream_bench.py [--seconds 20] [--repeats 3] [--baseline-site DIR]

Each run is a child interpreter that records for --seconds and reports the CPU time
(user + system, all its threads: the capture thread, the consumer, the sound server
client's thread) spent from just before the start to just after the stop, so the
interpreter's start-up and imports are not counted. The runs alternate, so drifts in
the machine's load hit every configuration alike. Printed: the median CPU seconds per
recorded minute of each configuration and its ratio to the no-op callable. With
--baseline-site, the package installed in DIR (for example the previous version) runs
every configuration too, right after ours, and each of ours is also given as a ratio
to the same configuration before (the median of the ratios within each repeat).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

import recording_common as rc

TIMEOUT_MARGIN = 60

CHILD = textwrap.dedent(
    """
    import json, resource, sys, threading, time
    import kelvane

    seconds, configuration = float(sys.argv[1]), sys.argv[2]

    def cpu():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    frames = 0
    began_cpu = cpu()
    began = time.monotonic()
    if configuration == "noop_callable":
        recorder = kelvane.AudioRecorder("")
        recorder.start_with_callback(lambda block, count, channels, rate: None)
        time.sleep(seconds)
        recorder.stop()
    else:
        options = {
            "stream": {},
            "stream_blocksize": {"blocksize": 480},
            "stream_16k_mono": {"samplerate": 16000, "channels": 1},
        }[configuration]
        with kelvane.Stream(**options) as stream:
            threading.Timer(seconds, stream.close).start()
            for block in stream:
                frames += len(block)
    elapsed = time.monotonic() - began
    print(json.dumps({"cpu": cpu() - began_cpu, "elapsed": elapsed, "frames": frames}))
    """
)

CONFIGURATIONS = {
    "noop_callable": "AudioRecorder + no-op callable",
    "stream": "Stream, device format, blocks as they come",
    "stream_blocksize": "Stream, device format, blocksize=480",
    "stream_16k_mono": "Stream, 16 kHz mono (soxr)",
}


def run(configuration: str, seconds: float, env: dict[str, str]) -> dict:
    result = subprocess.run([sys.executable, "-c", CHILD, str(seconds), configuration], env=env, capture_output=True,
                            text=True, timeout=seconds + TIMEOUT_MARGIN)
    if result.returncode != 0:
        sys.exit(f"{configuration} failed:\n{result.stderr}")
    return json.loads(result.stdout)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--baseline-site", help="a directory holding another build of the kelvane package")
    arguments = parser.parse_args()
    builds = {"ours": {}}
    if arguments.baseline_site:
        builds["before"] = {"PYTHONPATH": os.path.abspath(arguments.baseline_site)}

    with rc.work_directory() as work:
        server = rc.BenchServer("pulseaudio", work / "server").start()
        print(f"CPU per recorded minute of Stream consumers on {server.describe()}; {rc.load_line()}", flush=True)
        try:
            per_minute: dict[tuple[str, str], list[float]] = {
                (build, name): [] for build in builds for name in CONFIGURATIONS}
            for repeat in range(arguments.repeats):
                for name in CONFIGURATIONS:
                    for build, extra_env in builds.items():
                        outcome = run(name, arguments.seconds, {**server.env, **extra_env})
                        per_minute[build, name].append(outcome["cpu"] / outcome["elapsed"] * 60.0)
                        print(f"  run {repeat + 1} {build:6s} {name:18s} {outcome['cpu']:.3f} s CPU in "
                              f"{outcome['elapsed']:.2f} s"
                              + (f", {outcome['frames']} frames consumed" if outcome["frames"] else ""), flush=True)
        finally:
            server.stop()

    print(f"\nCPU seconds per recorded minute (median of {arguments.repeats} runs of {arguments.seconds:g} s; "
          f"after the runs: {rc.load_line()}):")
    header = f"  {'':45s} {'ours':>7}        {'x no-op':>7}"
    if "before" in builds:
        header += f"  {'before':>7}        {'x before':>8}"
    print(header)
    noop = statistics.median(per_minute["ours", "noop_callable"])
    for name, label in CONFIGURATIONS.items():
        median = statistics.median(per_minute["ours", name])
        line = f"  {label:45s} {median:7.3f} s/min  x{median / noop:6.2f}"
        if "before" in builds:
            before = per_minute["before", name]
            ratio = statistics.median(a / b for a, b in zip(per_minute["ours", name], before) if b > 0)
            line += f"  {statistics.median(before):7.3f} s/min  x{ratio:7.2f}"
        print(line)


if __name__ == "__main__":
    main()
