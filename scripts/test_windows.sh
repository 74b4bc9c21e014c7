#!/usr/bin/env bash
# The Windows tests, under Wine 10 in the trixie chroot (scripts/windows.sh): builds the
# engine and its C++ tests for 64-bit Windows (MinGW-w64, UCRT; build dir build/windows)
# and the Windows wheel, installs the wheel for the Windows CPython 3.12 as a user's pip
# would, runs the C++ tests with ctest, then the Python tests with the Windows CPython
# against the installed package. Everything runs against one private sound server on
# the Linux side; the Python tests reach it through tests/python/windows_bridge.py.
# Every stage runs whatever an earlier one gave; prints ctest's and pytest's summaries
# and fails if any test fails or does not finish in its time. Logs:
# build/windows/test-logs/.
set -euo pipefail

KELVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$KELVANE_ROOT"
windows="$KELVANE_ROOT/scripts/windows.sh"
build_dir="$KELVANE_ROOT/build/windows"
installed_dir="$KELVANE_ROOT/build/windows-python/installed"
log_dir="$build_dir/test-logs"

# The set-up builds the wheel and installs it, with the test packages, into a fresh
# directory: the tests run against that.
began=$SECONDS
"$windows" setup
wheel="$("$windows" wheel-path)"
echo "== Windows set-up and builds: $((SECONDS - began)) s; the wheel: $wheel, $(stat -c %s "$wheel") bytes"

sound_dir="" bridge_pid="" witness_pid=""
stop_process() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_process "$witness_pid"
  stop_process "$bridge_pid"
  [ -n "$sound_dir" ] && rm -rf "$sound_dir"
}
trap cleanup EXIT

# The sound server and its bridge, which prints shell assignments. The socket path must
# stay short: under /tmp.
sound_dir="$(mktemp -d /tmp/kelvane-wine-sound.XXXXXX)"
"$KELVANE_ROOT/.venv/bin/python" "$KELVANE_ROOT/tests/python/windows_bridge.py" serve "$sound_dir/server" \
  >"$sound_dir/bridge.out" 2>"$sound_dir/bridge.err" &
bridge_pid=$!
for ((tries = 0; tries < 600; tries++)); do
  grep -q '^KELVANE_TEST_BRIDGE=' "$sound_dir/bridge.out" 2>/dev/null && break
  if ! kill -0 "$bridge_pid" 2>/dev/null; then
    echo "the sound server bridge did not start:"
    cat "$sound_dir/bridge.err"
    exit 1
  fi
  sleep 0.05
done
PULSE_SERVER="" KELVANE_TEST_BRIDGE=""
eval "$(grep -E '^(PULSE_SERVER|KELVANE_TEST_BRIDGE)=' "$sound_dir/bridge.out")"
[ -n "$PULSE_SERVER" ] && [ -n "$KELVANE_TEST_BRIDGE" ] || { echo "the sound server bridge did not start"; exit 1; }
export PULSE_SERVER KELVANE_TEST_BRIDGE

rm -rf "$log_dir"
mkdir -p "$log_dir"
# ctest runs each test of each program under Wine (the build's cross-compiling emulator),
# each bounded by its own time limit, and prints one line per test, the output of those
# that fail, and the passed, failed and skipped ones; those on the fake platform run
# side by side, on KELVANE_TEST_CORES (default: every core). The programs that exercise
# Wine's own Core Audio (label "server") print what the platform allowed and did; their
# whole output is shown. They run one at a time, since they share the default sink and
# its witness.
began=$SECONDS
cpp_status=0
echo "== C++ tests under Wine: the engine on the scriptable fake platform"
KELVANE_WINDOWS_TIMEOUT=1800 "$windows" ctest --test-dir "$build_dir" -LE server --output-on-failure \
  -j "${KELVANE_TEST_CORES:-$(nproc)}" --output-log "$log_dir/ctest.log" --output-junit "$log_dir/ctest.xml" ||
  cpp_status=1

# The witness: the default sink's monitor recorded beside those programs by the server's
# own client, outside Wine, in the sink's format (the first sink of the table is the
# default). A break in a recorded tone that the witness holds too was made by the server.
read -r _ witness_format witness_rate witness_channels _ < <(grep -v '^#' scripts/sound_server_sinks.txt | grep . | head -n 1)
export KELVANE_WITNESS_FORMAT="$witness_format $witness_rate $witness_channels"
export KELVANE_WITNESS_RECORDING="Z:$sound_dir/witness.raw"
parec --device=@DEFAULT_MONITOR@ --raw --format="$witness_format" --rate="$witness_rate" \
  --channels="$witness_channels" --latency-msec=10 "$sound_dir/witness.raw" 2>"$log_dir/witness.err" &
witness_pid=$!
# Those programs record Wine's default recording device as the default sink's monitor;
# the test server's default input is its microphone, which captures nothing unfed.
default_input="$(pactl get-default-source)"
pactl set-default-source "$(pactl get-default-sink).monitor"
echo "== C++ tests under Wine: Wine's Core Audio"
KELVANE_WINDOWS_TIMEOUT=900 "$windows" ctest --test-dir "$build_dir" -L server --verbose \
  --output-log "$log_dir/ctest-server.log" --output-junit "$log_dir/ctest-server.xml" || cpp_status=1
pactl set-default-source "$default_input"
stop_process "$witness_pid"
witness_pid=""
unset KELVANE_WITNESS_FORMAT KELVANE_WITNESS_RECORDING
echo "== C++ tests under Wine: $((SECONDS - began)) s"

# The Python tests import kelvane from the installed wheel; they check that they do.
export KELVANE_INSTALLED_SITE="$installed_dir"
echo "== Python tests under Windows CPython (Wine), the installed wheel"
began=$SECONDS
python_status=0
KELVANE_WINDOWS_TIMEOUT=1800 "$windows" python -m pytest tests/python -q -p no:cacheprovider -rs \
  2>&1 | grep -v '^ALSA lib ' | tee "$log_dir/python.log" || python_status=${PIPESTATUS[0]}
# pytest's 5 means that no test was collected.
[ "$python_status" -eq 5 ] && python_status=0

# Starting without a reachable server: Wine's audio driver takes the server from the
# environment the Wine process started with, so this needs a run of its own.
echo "== Python tests under Windows CPython (Wine), no sound server reachable"
no_server_status=0
PULSE_SERVER=unix:/nonexistent/socket KELVANE_WINDOWS_TIMEOUT=600 "$windows" python -m pytest tests/python/test_module.py \
  -k without_sound_server -q -p no:cacheprovider -rs 2>&1 | grep -v '^ALSA lib ' | tee "$log_dir/python-no-server.log" \
  || no_server_status=${PIPESTATUS[0]}
[ "$no_server_status" -eq 5 ] && no_server_status=0
echo "== Python tests under Wine: $((SECONDS - began)) s"

[ "$cpp_status" -eq 0 ] && [ "$python_status" -eq 0 ] && [ "$no_server_status" -eq 0 ]
