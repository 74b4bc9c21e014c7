#!/usr/bin/env bash
# Runs every test on a fresh or prepared machine: installs what is missing, builds
# the package, checks its types, builds and runs the C++ tests (plain, under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer), the Windows
# wheel with the C++ tests and the Python tests under Wine 10 (scripts/test_windows.sh),
# then the Python tests (against PulseAudio, and against PipeWire 0.3 and 1.4). The tests
# that need a sound server start private ones of their own. Every stage runs whatever an
# earlier one gave; the exit status is non-zero when any stage failed, and the end of
# the output lists each stage with its result and time.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kelvane_setup test
cd "$KELVANE_ROOT"

status=0
results=()
# stage NAME COMMAND...: runs the command, notes its result and time, and goes on.
stage() {
  local name="$1" began=$SECONDS result=0
  shift
  echo "== $name"
  "$@" || result=$?
  results+=("$(printf '%-44s %s, %d s' "$name" "$([ "$result" -eq 0 ] && echo passed || echo "FAILED ($result)")" \
    "$((SECONDS - began))")")
  [ "$result" -eq 0 ] || status=1
}

# The package's types (mypy --strict, configured in pyproject.toml), and the native
# modules' stubs held against the built modules.
check_types() {
  python -m mypy &&
    python -m mypy.stubtest kelvane._kelvane_native kelvane._kelvane_sources kelvane._kelvane_runtime --mypy-config-file pyproject.toml \
      --allowlist tests/stubtest_allowlist.txt
}

build_cpp_tests() {
  local name="$1" sanitize="$2"
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_BUILD_MODULE=OFF -DKELVANE_BUILD_TESTS=ON -DKELVANE_SANITIZE="$sanitize" >/dev/null &&
    cmake --build "build/$name" -j "$(nproc)"
}

cpp_tests() {
  build_cpp_tests cpp "" && ctest --test-dir build/cpp --output-on-failure
}

cpp_tests_asan() {
  build_cpp_tests cpp-asan "address;undefined" &&
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build/cpp-asan --output-on-failure
}

# ThreadSanitizer needs a fixed address layout (setarch -R). The sound server's client
# library is not instrumented, so the server tests run in the two builds above.
cpp_tests_tsan() {
  build_cpp_tests cpp-tsan "thread" &&
    TSAN_OPTIONS="halt_on_error=1 suppressions=$KELVANE_ROOT/tests/tsan_suppressions.txt" setarch "$(uname -m)" -R \
      ctest --test-dir build/cpp-tsan --output-on-failure -LE server
}

# The Python tests against one kind of private sound server. pytest's 5 means that no
# test was collected.
python_tests() {
  local result=0
  python -m pytest tests/python -q --sound-server="$1" || result=$?
  if [ "$result" -eq 5 ]; then
    echo "pytest collected no tests"
    result=0
  fi
  return "$result"
}

stage "Python types: mypy, stubtest" check_types
stage "C++ tests" cpp_tests
stage "C++ tests under ASan and UBSan" cpp_tests_asan
stage "C++ tests under TSan" cpp_tests_tsan
# The engine built for Windows with MinGW-w64 (UCRT), the Windows wheel, and their
# tests under Wine 10 with the Windows CPython, in a Debian 13 chroot inside the clone.
stage "Windows: wheel, C++ and Python tests (Wine)" "$KELVANE_ROOT/scripts/test_windows.sh"
# The Python tests: all of them against a private PulseAudio server, then the ones that
# record against a private PipeWire session, Debian 12's (0.3.65) and Debian 13's (1.4,
# in the trixie chroot).
stage "trixie chroot for PipeWire 1.4" "$KELVANE_ROOT/scripts/trixie_chroot.sh" setup
for server in pulseaudio pipewire pipewire-trixie; do
  stage "Python tests against $server" python_tests "$server"
done
# CPython 3.13-3.15: each wheel in a fresh venv records, then the Python tests (PulseAudio).
stage "Python 3.13, 3.14, 3.15: wheels and tests" "$KELVANE_ROOT/scripts/python_versions.sh"
echo "== Results"
printf '   %s\n' "${results[@]}"
exit "$status"
