#!/usr/bin/env bash
# Builds the engine and its C++ tests for 64-bit Windows with MinGW-w64 (build/windows)
# and runs every test program under Wine, in a private Wine prefix (build/wineprefix,
# created on the first run) and against a private sound server, which Wine's audio
# driver reaches through PULSE_SERVER. Prints each program's gtest summary and fails
# if any test fails or any program does not finish.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_install_debian_packages
cd "$KELVANE_ROOT"
[ -d "$KELVANE_VENV/bin" ] && export PATH="$KELVANE_VENV/bin:$PATH"

build_dir="$KELVANE_ROOT/build/windows"
log_dir="$build_dir/test-logs"

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

echo "== Windows build: build/windows (MinGW-w64)"
cmake -S . -B "$build_dir" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$KELVANE_ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_TESTS=ON -Wno-deprecated >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# Wine, headless and quiet, in a prefix of its own: no Mono or Gecko installers, no
# window system.
export WINEPREFIX="$KELVANE_ROOT/build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

sound_dir=""
cleanup() {
  # The prefix's own wineserver (started below) and the private sound server.
  wineserver -k 2>/dev/null || true
  if [ -n "$sound_dir" ]; then
    "$KELVANE_ROOT/scripts/sound_server.sh" stop "$sound_dir" || true
    rm -rf "$sound_dir"
  fi
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== Creating the Wine prefix build/wineprefix"
  mkdir -p "$WINEPREFIX"
  wine wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# One wineserver for every program of the run, instead of one each.
wineserver -p

# The socket path of the sound server must stay short, so it lives under /tmp.
sound_dir="$(mktemp -d /tmp/kelvane-wine-sound.XXXXXX)"
source "$KELVANE_ROOT/scripts/sound_server.sh"
sound_server_start "$sound_dir"

# The number in one of gtest's summary lines ("[  PASSED  ] 6 tests."), if present.
gtest_count() {
  sed -n "s/^\[  $1 *\] \([0-9][0-9]*\) tests\{0,1\}[.,].*/\1/p" "$2" | head -n 1
}

rm -rf "$log_dir"
mkdir -p "$log_dir"
passed=0 failed=0 skipped=0 broken=()
for program in "$build_dir"/tests/*_test.exe; do
  name="$(basename "$program" .exe)"
  log="$log_dir/$name.log"
  echo "== wine $name.exe"
  status=0
  (cd "$build_dir/tests" && timeout 600 wine "$program") >"$log" 2>&1 || status=$?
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

echo "== Windows tests under Wine (logs in build/windows/test-logs)"
if [ ${#broken[@]} -gt 0 ]; then
  echo "programs that did not finish or failed on exit: ${broken[*]}"
fi
echo "wine: $passed passed, $((failed + ${#broken[@]})) failed, $skipped skipped"
[ "$failed" -eq 0 ] && [ ${#broken[@]} -eq 0 ]
