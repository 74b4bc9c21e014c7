#!/usr/bin/env bash
# A Debian 13 ("trixie") root file system inside the clone (build/trixie), for the
# programs the Debian 12 host cannot run from its own packages: Wine 10 (which has the
# loopback capture client), the MinGW-w64 UCRT toolchain, PipeWire 1.4.
#
#   scripts/trixie_chroot.sh setup          # builds it, or adds missing packages; idempotent
#   scripts/trixie_chroot.sh exec CMD...    # runs CMD inside, in the caller's directory
#   scripts/trixie_chroot.sh path           # prints the root directory
#   scripts/trixie_chroot.sh remove         # deletes it
#
# Or source it and call trixie_chroot_setup / trixie_chroot_exec.
#
# `exec` runs CMD in a mount namespace of its own (scripts/debian_chroot.sh), in which
# /proc, /dev, /sys, /tmp, the clone and the caller's current directory (and the
# directories listed, colon-separated, in TRIXIE_CHROOT_BINDS) are bound at their host
# paths; nothing is ever mounted on the host. CMD keeps the PID of the `exec` call, so a
# caller that started it in the background ends it with `kill $!`. CMD gets the
# caller's environment, except PATH (the chroot's own) and LD_* variables.

source "$(dirname "${BASH_SOURCE[0]}")/debian_chroot.sh"

TRIXIE_CHROOT_ROOT="$DEBIAN_CHROOT_ROOT"
TRIXIE_CHROOT_DIR="${TRIXIE_CHROOT_DIR:-$TRIXIE_CHROOT_ROOT/build/trixie}"

# Everything installed inside, with --no-install-recommends.
TRIXIE_CHROOT_PACKAGES=(
  # Wine 10 and a sound server's client tools (the Windows tests).
  wine wine64 pulseaudio-utils
  # The Windows cross toolchain: MinGW-w64 against the Universal CRT, gendef.
  g++-mingw-w64-ucrt64 mingw-w64-tools cmake ninja-build googletest
  # PipeWire 1.4 with its PulseAudio protocol server (the Linux tests).
  pipewire pipewire-pulse wireplumber dbus
  ca-certificates
)

# trixie_chroot_setup: builds the chroot if it is missing and installs any package of
# TRIXIE_CHROOT_PACKAGES it lacks. Safe to run again, and from several shells at once.
trixie_chroot_setup() { debian_chroot_setup trixie "$TRIXIE_CHROOT_DIR" "${TRIXIE_CHROOT_PACKAGES[@]}"; }

# trixie_chroot_exec CMD...: runs CMD inside the chroot (see the top of this file).
trixie_chroot_exec() { debian_chroot_exec "$TRIXIE_CHROOT_DIR" "${TRIXIE_CHROOT_BINDS:-}" "$@"; }

trixie_chroot_remove() { debian_chroot_remove "$TRIXIE_CHROOT_DIR"; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  debian_chroot_command trixie "$@"
fi
