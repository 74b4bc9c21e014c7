#!/usr/bin/env bash
# Runs the benchmarks on a fresh or prepared machine: installs what is missing and
# builds the package (scripts/setup.sh), adds what only the benchmarks need (the peers
# the recorder is compared with: soundcard and sounddevice from PyPI into .venv,
# PortAudio and ALSA's pulse plugin from Debian, and espeak-ng, which speaks the file-size
# benchmark's speech, and libsamplerate, speexdsp and soxr, beside which the call's
# resampler is measured), builds the C++ benchmarks in Release and runs the
# sample-conversion, per-packet, callback-delivery and resampler benchmarks and the
# call timeline's offset over simulated hours; then,
# against private PulseAudio and PipeWire servers that they start and stop themselves,
# Stream and the command line against their peers (bench/stream_bench.py) and the soak
# of a Stream against parec (bench/soak.py). Besides the soak, about 30 minutes.
#
#   ./scripts/bench.sh [--baseline-site DIR] [--seconds S] [--rounds N] [--soak-minutes M]
#                      [--all] [--skip-fragment-sizes]
#
# --baseline-site DIR: another build of the package installed in DIR (for example with
# `pip install --target DIR` from an older checkout) is measured beside this one.
# --seconds S, --rounds N: the length of each recording and the number of interleaved
# rounds of the CPU and stream benchmarks (their own defaults otherwise).
# --soak-minutes M: the length of each soak (10 by default; 0 leaves the soak out).
# --all: also the recorder's CPU per recorded minute beside its peers, one application
# against the whole output, the click latency, the fragment sizes and the file sizes
# (about an hour more).
# --skip-fragment-sizes: with --all, leaves out bench/fragment_size_bench.py (about ten
# minutes), which measures the choice of the recording's fragment size.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup test
cd "$KELVANE_ROOT"

baseline=()
cpu_options=()
stream_options=()
soak_minutes=10
everything=no
fragment_sizes=yes
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline-site) baseline=(--baseline-site "$2"); shift 2 ;;
    --seconds) cpu_options+=(--seconds "$2"); stream_options+=(--seconds "$2"); shift 2 ;;
    --rounds) cpu_options+=(--rounds "$2"); stream_options+=(--rounds "$2"); shift 2 ;;
    --soak-minutes) soak_minutes=$2; shift 2 ;;
    --all) everything=yes; shift ;;
    --skip-fragment-sizes) fragment_sizes=no; shift ;;
    *) echo "usage: $0 [--baseline-site DIR] [--seconds S] [--rounds N] [--soak-minutes M] [--all]" \
         "[--skip-fragment-sizes]" >&2; exit 2 ;;
  esac
done

echo "== $(uptime)"
kelvane_install_debian_packages libportaudio2 libasound2-plugins espeak-ng
python -m pip install -q --disable-pip-version-check 'soundcard==0.4.6' 'sounddevice==0.5.6'
# The libraries the call's resampler is measured beside (resampler_bench and
# bench/resampler_soxr_reference.py); the package itself links none of them.
kelvane_install_debian_packages libsamplerate0-dev libspeexdsp-dev
python -m pip install -q --disable-pip-version-check 'soxr==1.1.0'

echo "== build: C++ benchmarks (build/bench, Release)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_BENCH=ON \
  -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build build/bench --parallel 8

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
echo "== build/bench/bench/resampler_bench"
build/bench/bench/resampler_bench

echo
echo "== bench/resampler_soxr_reference.py"
python bench/resampler_soxr_reference.py

echo
echo "== build/bench/bench/call_timeline_bench (4 simulated hours of a call, clocks 300 ppm apart)"
build/bench/bench/call_timeline_bench

echo
echo "== bench/stream_bench.py"
python bench/stream_bench.py --server pulseaudio --server pipewire "${baseline[@]}" "${stream_options[@]}"

if [ "$soak_minutes" != 0 ]; then
  for server in pulseaudio pipewire; do
    echo
    echo "== bench/soak.py --through stream --server $server --minutes $soak_minutes ($(uptime))"
    python bench/soak.py --through stream --server "$server" --minutes "$soak_minutes"
  done
fi

if [ "$everything" = yes ]; then
  echo
  echo "== bench/cpu_per_minute_bench.py"
  python bench/cpu_per_minute_bench.py --server pulseaudio --server pipewire "${baseline[@]}" "${cpu_options[@]}"

  echo
  echo "== bench/source_cpu_bench.py"
  python bench/source_cpu_bench.py --server pulseaudio --server pipewire "${cpu_options[@]}"

  echo
  echo "== bench/click_latency_bench.py"
  python bench/click_latency_bench.py --server pulseaudio --server pipewire "${baseline[@]}"

  if [ "$fragment_sizes" = yes ]; then
    echo
    echo "== bench/fragment_size_bench.py"
    python bench/fragment_size_bench.py
  fi

  echo
  echo "== bench/file_size_bench.py"
  python bench/file_size_bench.py
fi

echo
echo "== done: $(uptime)"
