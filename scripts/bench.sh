#!/usr/bin/env bash
# Runs every benchmark on a fresh or prepared machine: installs what is missing and
# builds the package (scripts/setup.sh), builds the C++ benchmarks in Release, runs the
# sample-conversion and per-packet benchmarks, then the recording and stream benchmarks
# against private sound servers that they start and stop themselves.
#
#   ./scripts/bench.sh [recording_bench.py options, e.g. --seconds 20 --repeats 3]
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup
cd "$KELVANE_ROOT"

echo "== build: C++ benchmarks (build/bench, Release)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_BENCH=ON >/dev/null
cmake --build build/bench

echo
echo "== build/bench/bench/conversion_bench"
build/bench/bench/conversion_bench

echo
echo "== build/bench/bench/process_packet_bench"
build/bench/bench/process_packet_bench

echo
echo "== bench/recording_bench.py"
python bench/recording_bench.py "$@"

echo
echo "== bench/stream_bench.py"
python bench/stream_bench.py
