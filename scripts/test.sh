#!/usr/bin/env bash
# Runs every test on a fresh or prepared machine: installs what is missing, builds
# the package, checks its types, builds and runs the C++ tests (plain, under
# AddressSanitizer with UndefinedBehaviorSanitizer, under ThreadSanitizer), the Windows
# wheel with the C++ tests and the Python tests under Wine 10 (scripts/test_windows.sh),
# then the Python tests (against PulseAudio, and against PipeWire 0.3 and 1.4). The tests
# that need a sound server start private ones of their own.
#
#   scripts/test.sh              # every stage
#   scripts/test.sh STAGE...     # those stages, and the stages they need
#   scripts/test.sh --list       # the stages' names, labels and what each needs
#
# Stages that do not need each other run side by side, as many at a time as the
# machine's cores allow (KELVANE_TEST_CORES, default `nproc`: one stage at a time on
# fewer than 6); then each stage's output goes to its own log in build/test-logs/,
# shown when the stage fails; one at a time, it is also shown as it comes. Every stage
# runs whatever an earlier one gave; the exit status is non-zero when any stage failed,
# and the end of the output lists each stage with its result, its time and the CPU
# time its processes took.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# The Windows stage's tests read it too.
export KELVANE_TEST_CORES="${KELVANE_TEST_CORES:-$(nproc)}"
cores="$KELVANE_TEST_CORES"
# Each stage keeps a few cores busy (a C++ build, a sound server per pytest worker), so
# a stage for every three cores.
stages_at_once=$((cores / 3 > 1 ? cores / 3 : 1))
# The pytest workers of one server's run, each with private sound servers of its own:
# a worker for every four cores, none (one process) on fewer than eight.
python_workers=$((cores >= 8 ? cores / 4 : 0))
log_dir="$KELVANE_ROOT/build/test-logs"
# Where the packages stage puts the sdist and the wheel (tests/python/package_build.py).
export KELVANE_TEST_PACKAGES="$KELVANE_ROOT/build/test-packages"

stage_names=()
declare -A stage_labels=() stage_needs=() stage_commands=()
# stage NAME LABEL NEEDS COMMAND...: declares a stage: NAME chooses it on the command
# line, LABEL names it in the output, NEEDS lists (space-separated) the stages that
# must have ended before it starts.
stage() {
  local name="$1" label="$2" needs="$3"
  shift 3
  stage_names+=("$name")
  stage_labels[$name]="$label"
  stage_needs[$name]="$needs"
  stage_commands[$name]="$(printf '%q ' "$@")"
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
    cmake --build "build/$name" -j "$cores"
}

# The test programs run side by side; those that need a sound server start their own.
cpp_tests() {
  build_cpp_tests cpp "" && ctest --test-dir build/cpp --output-on-failure -j "$cores"
}

cpp_tests_asan() {
  build_cpp_tests cpp-asan "address;undefined" &&
    ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      ctest --test-dir build/cpp-asan --output-on-failure -j "$cores"
}

# ThreadSanitizer needs a fixed address layout (setarch -R). The sound server's client
# library is not instrumented, so the server tests run in the two builds above.
cpp_tests_tsan() {
  build_cpp_tests cpp-tsan "thread" &&
    TSAN_OPTIONS="halt_on_error=1 suppressions=$KELVANE_ROOT/tests/tsan_suppressions.txt" setarch "$(uname -m)" -R \
      ctest --test-dir build/cpp-tsan --output-on-failure -LE server -j "$cores"
}

# The sdist and the wheel that test_wheel.py checks, for every run of the Python tests.
build_test_packages() {
  CMAKE_BUILD_PARALLEL_LEVEL="$cores" python tests/python/package_build.py "$KELVANE_TEST_PACKAGES"
}

# The Python tests against one kind of private sound server, on python_workers pytest
# workers (pytest-xdist; each worker starts its own servers). pytest's 5 means that no
# test was collected. Each server's runs keep their own pytest cache, since runs
# against different servers may write theirs at the same time.
python_tests() {
  local server="$1" result=0
  local -a workers=()
  [ "$python_workers" -gt 0 ] && workers=(-n "$python_workers")
  python -m pytest tests/python -q --sound-server="$server" -o cache_dir=".pytest_cache/$server" "${workers[@]}" ||
    result=$?
  if [ "$result" -eq 5 ]; then
    echo "pytest collected no tests"
    result=0
  fi
  return "$result"
}

# The stages, in the order they start in when nothing holds them back: those that
# others need, then the long ones, first.
# The trixie chroot (Debian 13) holds Wine 10 and MinGW-w64 for the Windows stage and
# PipeWire 1.4 for the Python tests against it.
stage chroot "trixie chroot for Wine 10 and PipeWire 1.4" "" "$KELVANE_ROOT/scripts/trixie_chroot.sh" setup
stage packages "sdist and wheel for the Python tests" "" build_test_packages
# The Python tests: all of them against a private PulseAudio server, then the ones that
# record against a private PipeWire session, Debian 12's (0.3.65) and Debian 13's (1.4,
# in the trixie chroot).
stage python-pulseaudio "Python tests against pulseaudio" packages python_tests pulseaudio
# The engine built for Windows with MinGW-w64 (UCRT), the Windows wheel, and their
# tests under Wine 10 with the Windows CPython, in the trixie chroot.
stage windows "Windows: wheel, C++ and Python tests (Wine)" chroot "$KELVANE_ROOT/scripts/test_windows.sh"
stage python-pipewire "Python tests against pipewire" packages python_tests pipewire
stage python-pipewire-trixie "Python tests against pipewire-trixie" "packages chroot" python_tests pipewire-trixie
# CPython 3.13-3.15: each wheel in a fresh venv records, then the Python tests (PulseAudio);
# the cp312 packages of the stage above are not theirs.
stage python-versions "Python 3.13, 3.14, 3.15: wheels and tests" "" env -u KELVANE_TEST_PACKAGES "$KELVANE_ROOT/scripts/python_versions.sh"
stage types "Python types: mypy, stubtest" "" check_types
stage cpp "C++ tests" "" cpp_tests
stage cpp-asan "C++ tests under ASan and UBSan" "" cpp_tests_asan
stage cpp-tsan "C++ tests under TSan" "" cpp_tests_tsan

list_stages() {
  local name
  for name in "${stage_names[@]}"; do
    printf '%-24s %s%s\n' "$name" "${stage_labels[$name]}" "${stage_needs[$name]:+ (needs: ${stage_needs[$name]})}"
  done
}

# The chosen stages, with the ones they need, in declaration order.
declare -A chosen=()
choose() {
  local name="$1" need
  if [ -z "${stage_labels[$name]+set}" ]; then
    echo "test.sh: no stage '$name'; the stages are:" >&2
    list_stages >&2
    exit 2
  fi
  chosen[$name]=1
  for need in ${stage_needs[$name]}; do
    choose "$need"
  done
}
case "${1:-}" in
  --list)
    list_stages
    exit 0
    ;;
  -*)
    echo "usage: $0 [--list | STAGE...]" >&2
    exit 2
    ;;
esac
if [ $# -eq 0 ]; then
  set -- "${stage_names[@]}"
fi
for name in "$@"; do
  choose "$name"
done
selected=()
for name in "${stage_names[@]}"; do
  [ -n "${chosen[$name]:-}" ] && selected+=("$name")
done

kelvane_setup test
cd "$KELVANE_ROOT"
mkdir -p "$log_dir"

# run_stage NAME: the stage's command, then what `times` prints (the shell's own CPU
# time, then that of the processes it waited for) in NAME.times.
run_stage() {
  local name="$1" result=0
  eval "${stage_commands[$name]}" || result=$?
  times >"$log_dir/$name.times"
  return "$result"
}

# The CPU time of a stage's processes in whole seconds, from its NAME.times.
cpu_seconds() {
  local file="$log_dir/$1.times" _ user system
  [ -f "$file" ] || { echo "?"; return; }
  { read -r _ _ && read -r user system; } <"$file"
  echo $((($(milliseconds "$user") + $(milliseconds "$system")) / 1000))
}
# MmS.SSSs, as `times` prints a time, in milliseconds.
milliseconds() {
  local minutes="${1%%m*}" seconds="${1#*m}"
  seconds="${seconds%s}"
  echo $((minutes * 60000 + 10#${seconds%.*} * 1000 + 10#${seconds#*.}))
}

declare -A state=() began=() results=()
stage_of_pid=()
status=0
running=0
for name in "${selected[@]}"; do
  state[$name]=waiting
done
# A stage may start once every stage it needs that runs has ended.
can_start() {
  local need
  for need in ${stage_needs[$1]}; do
    [ "${state[$need]:-ended}" = ended ] || return 1
  done
}
start_stage() {
  local name="$1" log="$log_dir/$1.log"
  rm -f "$log_dir/$name.times"
  if [ -n "$streams" ]; then
    echo "== ${stage_labels[$name]}"
    (run_stage "$name" 2>&1 | tee "$log") &
  else
    echo "== ${stage_labels[$name]}: started, its output in ${log#"$KELVANE_ROOT"/}"
    run_stage "$name" >"$log" 2>&1 &
  fi
  stage_of_pid[$!]="$name"
  began[$name]=$SECONDS
  state[$name]=running
  running=$((running + 1))
}
end_stage() {
  local name="$1" result="$2" seconds=$((SECONDS - began[$1])) cpu
  cpu="$(cpu_seconds "$name")"
  state[$name]=ended
  running=$((running - 1))
  results[$name]="$(printf '%-44s %s, %d s (CPU %s s)' "${stage_labels[$name]}" \
    "$([ "$result" -eq 0 ] && echo passed || echo "FAILED ($result)")" "$seconds" "$cpu")"
  echo "== ${results[$name]}"
  if [ "$result" -ne 0 ]; then
    status=1
    if [ -z "$streams" ]; then
      echo "== ${stage_labels[$name]}: its output ($log_dir/$name.log):"
      cat "$log_dir/$name.log"
      echo "== ${stage_labels[$name]}: end of its output"
    fi
  fi
}
streams=""
[ "$stages_at_once" -eq 1 ] && streams=yes
echo "== $cores cores: stages at a time: $stages_at_once; pytest workers for each server's tests: $python_workers"
run_began=$SECONDS
while :; do
  for name in "${selected[@]}"; do
    [ "$running" -lt "$stages_at_once" ] || break
    [ "${state[$name]}" = waiting ] && can_start "$name" && start_stage "$name"
  done
  [ "$running" -gt 0 ] || break
  result=0
  wait -n -p finished "${!stage_of_pid[@]}" || result=$?
  end_stage "${stage_of_pid[$finished]}" "$result"
  unset "stage_of_pid[$finished]"
done

echo "== Results, in $((SECONDS - run_began)) s"
for name in "${selected[@]}"; do
  printf '   %s\n' "${results[$name]}"
done
exit "$status"
