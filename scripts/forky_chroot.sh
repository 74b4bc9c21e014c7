#!/usr/bin/env bash
# A Debian testing ("forky") root file system inside the clone (build/forky), for the
# CPython versions the Debian 12 host has no packages of: 3.14 and 3.15 (and 3.13, for
# a machine without pyenv's), each with its headers and venv, the compiler that
# builds the package's wheels for them, and PulseAudio for the tests that record.
#
#   scripts/forky_chroot.sh setup          # builds it, or adds missing packages; idempotent
#   scripts/forky_chroot.sh exec CMD...    # runs CMD inside, in the caller's directory
#   scripts/forky_chroot.sh path           # prints the root directory
#   scripts/forky_chroot.sh remove         # deletes it
#
# Or source it and call forky_chroot_setup / forky_chroot_exec. `exec` works as
# trixie_chroot.sh's does (scripts/debian_chroot.sh), with FORKY_CHROOT_BINDS for the
# directories to bind beside /tmp, the clone and the current directory.

source "$(dirname "${BASH_SOURCE[0]}")/debian_chroot.sh"

FORKY_CHROOT_DIR="${FORKY_CHROOT_DIR:-$DEBIAN_CHROOT_ROOT/build/forky}"

# Everything installed inside, with --no-install-recommends.
FORKY_CHROOT_PACKAGES=(
  python3.13 python3.13-dev python3.13-venv
  python3.14 python3.14-dev python3.14-venv
  python3.15 python3.15-dev python3.15-venv
  # The compiler of the wheels (CMake, Ninja and auditwheel come from pip).
  g++
  # The private server and the client tools of the tests; flac checks written files.
  pulseaudio pulseaudio-utils flac
  ca-certificates
)

forky_chroot_setup() { debian_chroot_setup forky "$FORKY_CHROOT_DIR" "${FORKY_CHROOT_PACKAGES[@]}"; }
forky_chroot_exec() { debian_chroot_exec "$FORKY_CHROOT_DIR" "${FORKY_CHROOT_BINDS:-}" "$@"; }
forky_chroot_remove() { debian_chroot_remove "$FORKY_CHROOT_DIR"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  debian_chroot_command forky "$@"
fi
