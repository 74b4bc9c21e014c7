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
# `exec` runs CMD in a mount namespace of its own, in which /proc, /dev, /sys, /tmp, the
# clone and the caller's current directory (and the directories listed, colon-separated,
# in TRIXIE_CHROOT_BINDS) are bound at their host paths. The mounts exist only in that
# namespace: they go away by themselves when CMD and everything it left running have
# exited, whether CMD succeeded, failed or was killed, and nothing is ever mounted on
# the host. CMD keeps the PID of the `exec` call (each step execs the next), so a
# caller that started it in the background ends it with `kill $!`. CMD gets the
# caller's environment, except PATH (the chroot's own) and LD_* variables.
#
# The host needs debootstrap (installed here when missing) and Debian's archive.

TRIXIE_CHROOT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TRIXIE_CHROOT_DIR="${TRIXIE_CHROOT_DIR:-$TRIXIE_CHROOT_ROOT/build/trixie}"
TRIXIE_CHROOT_MIRROR="${TRIXIE_CHROOT_MIRROR:-http://deb.debian.org/debian}"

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

_trixie_chroot_log() { echo "trixie_chroot: $*" >&2; }

# The package list as one line: written into the chroot once everything is installed.
_trixie_chroot_stamp_text() { printf '%s\n' "${TRIXIE_CHROOT_PACKAGES[@]}" | sort | tr '\n' ' '; }

_trixie_chroot_host_apt() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# Runs a command (with arguments) inside DIR in a private mount namespace where the
# host's /proc, /dev, /sys, /tmp, the clone, the current directory and
# TRIXIE_CHROOT_BINDS are bound at the same paths.
_trixie_chroot_run_in() {
  local dir=$1
  shift
  local -a binds=(/tmp "$TRIXIE_CHROOT_ROOT" "$PWD")
  local extra
  if [ -n "${TRIXIE_CHROOT_BINDS:-}" ]; then
    IFS=: read -r -a extra <<<"$TRIXIE_CHROOT_BINDS"
    binds+=("${extra[@]}")
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo -E"
  # shellcheck disable=SC2016
  ${_trixie_chroot_replace:-} $sudo unshare --mount --propagation private -- /bin/bash -c '
    set -e
    dir=$1 count=$2
    shift 2
    binds=("${@:1:count}")
    shift "$count"
    mount --rbind /proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    for path in "${binds[@]}"; do
      [ -d "$path" ] || continue
      case "$path" in /|/proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac
      # A directory already visible through an earlier bind needs no mount of its own.
      [ "$(stat -c %d:%i "$path")" = "$(stat -c %d:%i "$dir$path" 2>/dev/null)" ] && continue
      mkdir -p "$dir$path"
      mount --rbind "$path" "$dir$path"
    done
    cwd=$PWD
    exec chroot "$dir" /usr/bin/env -u LD_LIBRARY_PATH -u LD_PRELOAD \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "$cwd" "$@"
  ' trixie-chroot "$dir" "${#binds[@]}" "${binds[@]}" "$@"
}

# trixie_chroot_setup: builds the chroot if it is missing and installs any package of
# TRIXIE_CHROOT_PACKAGES it lacks. Safe to run again, and from several shells at once.
trixie_chroot_setup() {
  local dir=$TRIXIE_CHROOT_DIR
  local stamp="$dir/.kelvane-packages"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(_trixie_chroot_stamp_text)" ]; then
    return 0
  fi
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(_trixie_chroot_stamp_text)" ]; then
      exit 0
    fi
    if [ ! -x "$dir/usr/bin/apt-get" ] || [ ! -f "$dir/.kelvane-base" ]; then
      if ! command -v debootstrap >/dev/null; then
        _trixie_chroot_log "installing debootstrap on the host"
        _trixie_chroot_host_apt update -qq
        DEBIAN_FRONTEND=noninteractive _trixie_chroot_host_apt install -y -qq --no-install-recommends debootstrap >/dev/null
      fi
      _trixie_chroot_log "building a Debian trixie root in $dir (debootstrap)"
      rm -rf "$dir"
      # debootstrap mounts /proc inside the target; a namespace of its own makes sure
      # nothing stays mounted if it fails.
      if ! unshare --mount --propagation private -- \
          debootstrap --variant=minbase trixie "$dir" "$TRIXIE_CHROOT_MIRROR" >"$dir.debootstrap.log" 2>&1; then
        _trixie_chroot_log "debootstrap failed; the end of its log ($dir.debootstrap.log):"
        tail -n 30 "$dir.debootstrap.log" >&2
        exit 1
      fi
      printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n' >"$dir/etc/apt/apt.conf.d/90kelvane"
      touch "$dir/.kelvane-base"
    fi
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    _trixie_chroot_log "installing in the chroot: ${TRIXIE_CHROOT_PACKAGES[*]}"
    (cd / && _trixie_chroot_run_in "$dir" /bin/bash -c '
      set -e
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "$@" >/dev/null
      apt-get clean
    ' install "${TRIXIE_CHROOT_PACKAGES[@]}") >"$dir.apt.log" 2>&1 || {
      _trixie_chroot_log "installing the packages failed; the end of the log ($dir.apt.log):"
      tail -n 30 "$dir.apt.log" >&2
      exit 1
    }
    _trixie_chroot_stamp_text >"$stamp"
    _trixie_chroot_log "ready: $dir"
  ) 9>"$dir.lock"
}

# trixie_chroot_exec CMD...: runs CMD inside the chroot (see the top of this file).
trixie_chroot_exec() {
  if [ ! -f "$TRIXIE_CHROOT_DIR/.kelvane-packages" ]; then
    _trixie_chroot_log "no chroot at $TRIXIE_CHROOT_DIR; run 'scripts/trixie_chroot.sh setup' first"
    return 1
  fi
  _trixie_chroot_run_in "$TRIXIE_CHROOT_DIR" "$@"
}

trixie_chroot_remove() {
  # Refuses while a process still has its root inside (its mounts are still there).
  local proc
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$TRIXIE_CHROOT_DIR" ]; then
      _trixie_chroot_log "process ${proc#/proc/} still runs inside $TRIXIE_CHROOT_DIR; not removing it"
      return 1
    fi
  done
  rm -rf "$TRIXIE_CHROOT_DIR" "$TRIXIE_CHROOT_DIR".{lock,debootstrap.log,apt.log}
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    setup) trixie_chroot_setup ;;
    exec)
      shift
      [ $# -gt 0 ] || { echo "usage: $0 exec CMD [ARGS...]" >&2; exit 2; }
      # The command takes over this process (and its PID).
      _trixie_chroot_replace=exec trixie_chroot_exec "$@"
      ;;
    path) echo "$TRIXIE_CHROOT_DIR" ;;
    remove) trixie_chroot_remove ;;
    *)
      echo "usage: $0 setup | exec CMD [ARGS...] | path | remove" >&2
      exit 2
      ;;
  esac
fi
