#!/usr/bin/env bash
# The Windows tests, under Wine 10 in the trixie chroot (scripts/windows.sh): builds the
# engine, its C++ tests and the module for 64-bit Windows (MinGW-w64, UCRT; build dir
# build/windows), runs the C++ tests with ctest, then the Python tests with the Windows
# CPython 3.12. Everything runs against one private sound server on the Linux side;
# the Python tests reach it through tests/python/windows_bridge.py. Prints ctest's and
# pytest's summaries, and fails if any test fails or does not finish in its time.
# Logs: build/windows/test-logs/.
set -euo pipefail

KELVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$KELVANE_ROOT"
windows="$KELVANE_ROOT/scripts/windows.sh"
build_dir="$KELVANE_ROOT/build/windows"
log_dir="$build_dir/test-logs"

began=$SECONDS
"$windows" setup
echo "== Windows set-up and build: $((SECONDS - began)) s"

sound_dir="" bridge_pid=""
cleanup() {
  if [ -n "$bridge_pid" ]; then
    kill -TERM "$bridge_pid" 2>/dev/null || true
    wait "$bridge_pid" 2>/dev/null || true
  fi
  [ -n "$sound_dir" ] && rm -rf "$sound_dir"
}
trap cleanup EXIT

# The sound server and its bridge. The socket path must stay short: under /tmp.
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
PULSE_SERVER="$(sed -n 's/^PULSE_SERVER=//p' "$sound_dir/bridge.out")"
KELVANE_TEST_BRIDGE="$(sed -n 's/^KELVANE_TEST_BRIDGE=//p' "$sound_dir/bridge.out")"
[ -n "$PULSE_SERVER" ] && [ -n "$KELVANE_TEST_BRIDGE" ] || { echo "the sound server bridge did not start"; exit 1; }
export PULSE_SERVER KELVANE_TEST_BRIDGE

rm -rf "$log_dir"
mkdir -p "$log_dir"
# ctest runs each test of each program under Wine (the build's cross-compiling emulator),
# each bounded by its own time limit, and prints one line per test, the output of those
# that fail, and the passed, failed and skipped ones. The programs that exercise Wine's
# own Core Audio (label "server") print what the platform allowed and did; their whole
# output is shown.
began=$SECONDS
cpp_status=0
echo "== C++ tests under Wine: the engine on the scriptable fake platform"
KELVANE_WINDOWS_TIMEOUT=1800 "$windows" ctest --test-dir "$build_dir" -LE server --output-on-failure \
  --output-log "$log_dir/ctest.log" --output-junit "$log_dir/ctest.xml" || cpp_status=1
echo "== C++ tests under Wine: Wine's Core Audio"
KELVANE_WINDOWS_TIMEOUT=900 "$windows" ctest --test-dir "$build_dir" -L server --verbose \
  --output-log "$log_dir/ctest-server.log" --output-junit "$log_dir/ctest-server.xml" || cpp_status=1
echo "== C++ tests under Wine: $((SECONDS - began)) s"

echo "== Python tests under Windows CPython (Wine)"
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
