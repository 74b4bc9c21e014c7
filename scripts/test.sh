#!/usr/bin/env bash
# Runs every test on a fresh or prepared machine: installs what is missing, builds
# the package, checks its types, builds and runs the C++ tests (plain, under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer), the Windows
# build with its C++ and Python tests under Wine 10 (scripts/test_windows.sh), then the
# Python tests (against PulseAudio, and against PipeWire 0.3 and 1.4). The tests that
# need a sound server start private ones of their own.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup test
cd "$KELVANE_ROOT"

# The package's types (mypy --strict, configured in pyproject.toml), and the native
# module's stub held against the built module.
echo "== Python types: mypy, stubtest"
python -m mypy
python -m mypy.stubtest kelvane._kelvane_native --mypy-config-file pyproject.toml --allowlist tests/stubtest_allowlist.txt

build_cpp_tests() {
  local name="$1" sanitize="$2"
  echo "== C++ tests: build/$name ${sanitize:+(sanitizers: $sanitize)}"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_TESTS=ON -DKELVANE_SANITIZE="$sanitize" >/dev/null
  cmake --build "build/$name" -j "$(nproc)"
}

build_cpp_tests cpp ""
ctest --test-dir build/cpp --output-on-failure

build_cpp_tests cpp-asan "address;undefined"
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpp-asan --output-on-failure

# ThreadSanitizer needs a fixed address layout (setarch -R). The sound server's client
# library is not instrumented, so the server tests run in the two builds above.
build_cpp_tests cpp-tsan "thread"
TSAN_OPTIONS="halt_on_error=1 suppressions=$KELVANE_ROOT/tests/tsan_suppressions.txt" setarch "$(uname -m)" -R \
  ctest --test-dir build/cpp-tsan --output-on-failure -LE server

# The engine and the module built for Windows with MinGW-w64 (UCRT), their tests run
# under Wine 10 with the Windows CPython, in a Debian 13 chroot inside the clone.
"$KELVANE_ROOT/scripts/test_windows.sh"

# The Python tests: all of them against a private PulseAudio server, then the ones that
# record against a private PipeWire session, Debian 12's (0.3.65) and Debian 13's (1.4,
# in the trixie chroot). Every run goes ahead whatever the previous one gave; the time
# each one took is printed at the end.
echo "== Python tests: preparing the trixie chroot for PipeWire 1.4"
"$KELVANE_ROOT/scripts/trixie_chroot.sh" setup
status=0
timings=()
for server in pulseaudio pipewire pipewire-trixie; do
  echo "== Python tests against $server"
  began=$SECONDS
  result=0
  python -m pytest tests/python -q --sound-server="$server" || result=$?
  # pytest's 5 means that no test was collected.
  if [ "$result" -eq 5 ]; then
    echo "pytest collected no tests"
    result=0
  fi
  [ "$result" -eq 0 ] || status=$result
  timings+=("$server $((SECONDS - began)) s")
done
echo "== Python tests, time per sound server:"
printf '   %s\n' "${timings[@]}"
exit "$status"
