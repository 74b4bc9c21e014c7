#!/usr/bin/env bash
# Runs every test on a fresh or prepared machine: installs what is missing, builds
# the package, builds and runs the C++ tests (plain, under AddressSanitizer with
# UndefinedBehaviorSanitizer, under ThreadSanitizer), the Windows build with its C++
# and Python tests under Wine 10 (scripts/test_windows.sh), then the Python tests.
# The tests that need a sound server start private ones of their own.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup
cd "$KELVANE_ROOT"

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

echo "== Python tests"
status=0
python -m pytest tests/python -q || status=$?
# pytest's 5 means that no test was collected.
if [ "$status" -eq 5 ]; then
  echo "pytest collected no tests"
  status=0
fi
exit "$status"
