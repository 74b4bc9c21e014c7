#!/usr/bin/env bash
# Runs every benchmark on a fresh or prepared machine: installs what is missing and
# builds the package (scripts/setup.sh), adds what only the benchmarks need (the peers
# the recorder is compared with: soundcard and sounddevice from PyPI into .venv,
# PortAudio and ALSA's pulse plugin from Debian, and espeak-ng, which speaks the file-size
# benchmark's speech), builds the C++ benchmarks in Release,
# runs the sample-conversion, per-packet and callback-delivery benchmarks, then the
# recording and stream benchmarks against private PulseAudio and PipeWire servers that they start
# and stop themselves.
#
#   ./scripts/bench.sh [--baseline-site DIR]
#
# --baseline-site DIR: another build of the package installed in DIR (for example with
# `pip install --target DIR` from an older checkout) is measured beside this one.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup test
cd "$KELVANE_ROOT"

baseline=()
if [ "${1:-}" = "--baseline-site" ]; then
  baseline=(--baseline-site "$2")
fi

kelvane_install_debian_packages libportaudio2 libasound2-plugins espeak-ng
python -m pip install -q --disable-pip-version-check 'soundcard==0.4.6' 'sounddevice==0.5.6'

echo "== build: C++ benchmarks (build/bench, Release)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_BENCH=ON \
  -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build build/bench

echo
echo "== build/bench/bench/conversion_bench"
build/bench/bench/conversion_bench

echo
echo "== build/bench/bench/process_packet_bench"
build/bench/bench/process_packet_bench

echo
echo "== build/bench/bench/callback_bridge_bench"
build/bench/bench/callback_bridge_bench

echo
echo "== bench/cpu_per_minute_bench.py"
python bench/cpu_per_minute_bench.py --server pulseaudio --server pipewire "${baseline[@]}"

echo
echo "== bench/click_latency_bench.py"
python bench/click_latency_bench.py --server pulseaudio --server pipewire "${baseline[@]}"

echo
echo "== bench/fragment_size_bench.py"
python bench/fragment_size_bench.py

echo
echo "== bench/stream_bench.py"
python bench/stream_bench.py

echo
echo "== bench/file_size_bench.py"
python bench/file_size_bench.py
