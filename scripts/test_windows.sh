#!/usr/bin/env bash
# The Windows tests, under Wine 10 in the trixie chroot (scripts/windows.sh): builds the
# engine, its C++ tests and the module for 64-bit Windows (MinGW-w64, UCRT; build dir
# build/windows), runs every C++ test program, then the Python tests with the Windows
# CPython 3.12. Everything runs against one private sound server on the Linux side;
# the Python tests reach it through tests/python/windows_bridge.py. Prints each
# program's gtest summary and pytest's, and fails if any test fails or any program does
# not finish. Logs: build/windows/test-logs/.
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

# The number in one of gtest's summary lines ("[  PASSED  ] 6 tests."), if present.
gtest_count() {
  sed -n "s/^\[  $1 *\] \([0-9][0-9]*\) tests\{0,1\}[.,].*/\1/p" "$2" | head -n 1
}

rm -rf "$log_dir"
mkdir -p "$log_dir"
passed=0 failed=0 skipped=0 broken=()
began=$SECONDS
for program in "$build_dir"/tests/*_test.exe; do
  name="$(basename "$program" .exe)"
  log="$log_dir/$name.log"
  echo "== wine $name.exe"
  status=0
  (cd "$build_dir/tests" && KELVANE_WINDOWS_TIMEOUT=600 "$windows" run "$program") >"$log" 2>&1 || status=$?
  # Notes the programs print, and gtest's closing summary.
  awk '/^note: / { print; next } /^\[==========\] .* ran\./ { summary = 1 } summary { print }' "$log"
  if ! grep -q '^\[==========\] .* ran\.' "$log"; then
    echo "$name did not finish (exit status $status); the end of its output:"
    tail -n 40 "$log"
    broken+=("$name")
    continue
  fi
  program_passed="$(gtest_count PASSED "$log")"
  program_failed="$(gtest_count FAILED "$log")"
  program_skipped="$(gtest_count SKIPPED "$log")"
  passed=$((passed + ${program_passed:-0}))
  failed=$((failed + ${program_failed:-0}))
  skipped=$((skipped + ${program_skipped:-0}))
  if [ "${program_failed:-0}" -ne 0 ]; then
    echo "-- the failures of $name (all of its output: build/windows/test-logs/$name.log):"
    grep -A 12 -E ': Failure$|^unknown file: Failure' "$log" | head -n 200
  fi
  if [ "$status" -ne 0 ] && [ "${program_failed:-0}" -eq 0 ]; then
    echo "$name exited with status $status"
    broken+=("$name")
  fi
done
echo "== C++ tests under Wine: $((SECONDS - began)) s"
if [ ${#broken[@]} -gt 0 ]; then
  echo "programs that did not finish or failed on exit: ${broken[*]}"
fi
echo "wine: $passed passed, $((failed + ${#broken[@]})) failed, $skipped skipped"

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

[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ] && [ "$python_status" -eq 0 ] && [ "$no_server_status" -eq 0 ]
