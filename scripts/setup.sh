#!/usr/bin/env bash
# Prepares a machine: Debian packages, a CPython 3.12 virtual environment in .venv, and
# the package built and installed into it. Safe to run again: what is there is kept, and
# the package is built again only when its sources changed.
#
#   scripts/setup.sh [record|test]              # run it, or source it and call:
#   source scripts/setup.sh && kelvane_setup [record|test]
#
# `record` installs what building the package and recording need; `test` (the default)
# adds what the tests use. Sourcing only defines the functions and variables below: the
# caller's shell options (set -e, -u, -o pipefail, IFS, ...) stay as they were, and a
# function that fails returns a non-zero status instead of ending the caller's shell.

KELVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KELVANE_VENV="$KELVANE_ROOT/.venv"

# Debian packages, by what needs them (the README lists them too).
# Building the package and recording: the C++ compiler; PulseAudio, for the private
# server record.sh starts when none answers; the server's tools (pactl, pacat) with its
# client library libpulse0, which the recorder loads at run time.
kelvane_record_packages=(g++ pulseaudio pulseaudio-utils)
# The tests add GoogleTest (the C++ tests); libpulse's headers and pkg-config (the check
# of our libpulse declarations against them); PipeWire with its PulseAudio server, its
# session manager and D-Bus (the tests against PipeWire 0.3); debootstrap (the Debian 13
# chroot with Wine 10, MinGW-w64 and PipeWire 1.4, scripts/trixie_chroot.sh).
kelvane_test_packages=(
  libgtest-dev libpulse-dev pkg-config
  pipewire pipewire-pulse wireplumber dbus
  debootstrap
)

# kelvane_install_debian_packages PACKAGE...: installs those that are missing.
kelvane_install_debian_packages() {
  local package missing=()
  for package in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing Debian packages:" "${missing[@]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq || return 1
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null || return 1
}

kelvane_find_python312() {
  # The pyenv versions are found by a pattern, also for a caller with globbing off.
  local - candidate
  set +f
  for candidate in "${KELVANE_PYTHON:-}" "$(command -v python3.12 || true)" \
                   "$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && \
       "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  echo "setup: CPython 3.12 was not found (looked at \$KELVANE_PYTHON, python3.12 on PATH and ~/.pyenv/versions/3.12.*)." >&2
  echo "setup: install CPython 3.12 with its headers (e.g. 'pyenv install 3.12') or set KELVANE_PYTHON to its python3.12." >&2
  return 1
}

# The virtual environment, made afresh when it is missing or not CPython 3.12.
kelvane_make_venv() {
  if [ -x "$KELVANE_VENV/bin/python" ] && \
     "$KELVANE_VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
    return 0
  fi
  local python
  python="$(kelvane_find_python312)" || return 1
  echo "setup: creating $KELVANE_VENV with $python"
  rm -rf "$KELVANE_VENV"
  "$python" -m venv "$KELVANE_VENV" || return 1
}

kelvane_pip() {
  "$KELVANE_VENV/bin/python" -m pip -q --disable-pip-version-check "$@"
}

# What building the package in the environment itself (without pip's build isolation,
# so that CMake's build directory build/wheel is reused) needs: the build system's
# requirements as pyproject.toml lists them, and CMake and Ninja.
kelvane_install_build_requirements() {
  local requirements
  requirements="$("$KELVANE_VENV/bin/python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print("\n".join(tomllib.load(file)["build-system"]["requires"]))
' "$KELVANE_ROOT/pyproject.toml")" || return 1
  local -a packages=()
  mapfile -t packages <<<"$requirements"
  kelvane_pip install "${packages[@]}" cmake ninja
}

# A hash of everything the package is built from.
kelvane_source_hash() {
  (
    cd "$KELVANE_ROOT" || exit 1
    find pyproject.toml README.md LICENSE CMakeLists.txt cmake src python -type f ! -name '*.pyc' -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum
  ) | cut -d ' ' -f 1
}

# kelvane_install_package [EXTRAS]: builds and installs the package with the optional
# dependencies EXTRAS (e.g. "test"), unless the installed one was built from the same
# sources with them. The stamp lives in the environment, so a new one builds afresh.
kelvane_install_package() {
  local extras="${1:-}" stamp="$KELVANE_VENV/.kelvane-installed" hash installed=""
  hash="$(kelvane_source_hash)" || return 1
  [ -f "$stamp" ] && installed="$(cat "$stamp")"
  # The stamp holds the hash and the extras that were installed with the package.
  if [ -n "$installed" ] && [ "${installed%% *}" = "$hash" ] && \
     { [ -z "$extras" ] || [ "${installed#* }" = "$extras" ]; }; then
    echo "setup: the installed kelvane package is up to date"
    return 0
  fi
  echo "setup: building and installing the kelvane package${extras:+ with [$extras]}"
  rm -f "$stamp"
  kelvane_install_build_requirements || return 1
  kelvane_pip install --no-build-isolation "$KELVANE_ROOT${extras:+[$extras]}" || return 1
  echo "$hash $extras" >"$stamp"
}

# kelvane_setup [record|test]: everything, for recording or (the default) for the tests.
# Puts the environment's bin directory first on PATH.
kelvane_setup() {
  local purpose="${1:-test}" extras=""
  local -a packages=("${kelvane_record_packages[@]}")
  case "$purpose" in
    record) ;;
    test)
      packages+=("${kelvane_test_packages[@]}")
      extras=test
      ;;
    *)
      echo "setup: unknown purpose '$purpose' (record or test)" >&2
      return 2
      ;;
  esac
  kelvane_install_debian_packages "${packages[@]}" || return 1
  kelvane_make_venv || return 1
  kelvane_install_package "$extras" || return 1
  case ":$PATH:" in
    *":$KELVANE_VENV/bin:"*) ;;
    *) export PATH="$KELVANE_VENV/bin:$PATH" ;;
  esac
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  kelvane_setup "$@"
fi
