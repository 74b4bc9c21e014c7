#!/usr/bin/env bash
# Records the system audio mix into an audio file, on a fresh or prepared machine:
#
#   ./scripts/record.sh OUT [--seconds N]      (N defaults to 5; Ctrl-C stops early)
#
# OUT's suffix says the format: .wav (16-bit PCM), .flac, .ogg (Vorbis), .opus or .mp3.
#
# Installs what recording needs and builds the package (scripts/setup.sh record). When no sound
# server answers, it starts a private one (scripts/sound_server.sh) and plays a 440 Hz
# test tone into its default sink, so that the recording holds something real. The tone
# and the private server are stopped on exit.
set -euo pipefail

usage() {
  echo "usage: $0 OUT.wav|OUT.flac|OUT.ogg|OUT.opus|OUT.mp3 [--seconds N]" >&2
  exit 2
}

output=""
seconds=5
while [[ $# -gt 0 ]]; do
  case $1 in
    --seconds) [[ $# -ge 2 ]] || usage; seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#--seconds=}; shift ;;
    -h | --help) usage ;;
    -*) echo "$0: unknown option $1" >&2; usage ;;
    *) [[ -z $output ]] || usage; output=$1; shift ;;
  esac
done
[[ -n $output ]] || usage

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/setup.sh"
kelvane_setup record
python="$KELVANE_VENV/bin/python"

server_dir=""
tone_pid=""
cleanup() {
  if [[ -n $tone_pid ]]; then
    kill -TERM -- "-$tone_pid" 2>/dev/null || kill -TERM "$tone_pid" 2>/dev/null || true
    wait "$tone_pid" 2>/dev/null || true
  fi
  if [[ -n $server_dir ]]; then
    "$root/scripts/sound_server.sh" stop "$server_dir" || true
    rm -rf "$server_dir"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# One second of a 440 Hz sine (a whole number of periods) at half scale, stereo float32
# at 48 kHz, written to stdout over and over until the reader goes away.
tone_program='
import math, struct, sys
rate = 48000
wave = [0.5 * math.sin(2 * math.pi * 440 * n / rate) for n in range(rate)]
block = struct.pack("<%df" % (2 * rate), *(v for v in wave for _ in range(2)))
try:
    while True:
        sys.stdout.buffer.write(block)
except (BrokenPipeError, OSError):
    pass
'

# The private server and the tone run in sessions of their own: the daemon and pacat
# quit on SIGINT, and a Ctrl-C at the terminal must stop only the recorder, which then
# still has a server to finish the recording with.
if ! timeout 10 pactl info >/dev/null 2>&1; then
  server_dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvane-record.XXXXXX")
  echo "record: no sound server answers; starting a private one in $server_dir"
  # It prints shell assignments: PULSE_SERVER, and the server's PID.
  server_assignments=$(setsid --wait "$root/scripts/sound_server.sh" start "$server_dir")
  PULSE_SERVER=""
  eval "$server_assignments"
  [[ -n $PULSE_SERVER ]] || { echo "record: scripts/sound_server.sh printed no PULSE_SERVER" >&2; exit 1; }
  export PULSE_SERVER

  # A background job is no process group leader, so setsid runs the pipeline's shell
  # itself, as the leader of a new group whose ID is its PID.
  setsid bash -c '"$1" -c "$2" 2>/dev/null |
    pacat --playback --raw --format=float32le --rate=48000 --channels=2 --stream-name="kelvane test tone"' \
    tone "$python" "$tone_program" &
  tone_pid=$!
  # Record only once the tone plays.
  for ((tries = 100; tries > 0; tries--)); do
    pactl list sink-inputs 2>/dev/null | grep -q 'kelvane test tone' && break
    kill -0 "$tone_pid" 2>/dev/null || { echo "record: the test tone did not start" >&2; exit 1; }
    sleep 0.05
  done
  ((tries > 0)) || { echo "record: the test tone did not reach the sound server" >&2; exit 1; }
  echo "record: playing a 440 Hz test tone into the private server's default sink"
fi

# Ctrl-C goes to the recorder too, which stops cleanly and prints its summary; its exit
# status is then the script's.
trap ':' INT
status=0
"$python" -m kelvane record "$output" --seconds "$seconds" || status=$?
exit "$status"
