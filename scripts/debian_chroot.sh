#!/usr/bin/env bash
# Debian root file systems inside the clone (build/SUITE), for programs that the Debian
# 12 host cannot run from its own packages. Sourced by the script of each chroot
# (trixie_chroot.sh, forky_chroot.sh), which names its suite, directory and packages:
#
#   debian_chroot_setup SUITE DIR PACKAGE...   # builds DIR, or adds missing packages
#   debian_chroot_exec DIR BINDS CMD...         # runs CMD inside, in the caller's directory
#   debian_chroot_remove DIR                    # deletes it
#   debian_chroot_command NAME ARGS...          # the command line of NAME_chroot.sh
#
# `exec` runs CMD in a mount namespace of its own, in which /proc, /dev, /sys, /tmp, the
# clone and the caller's current directory (and the directories listed, colon-separated,
# in BINDS) are bound at their host paths. The mounts exist only in that namespace: they
# go away by themselves when CMD and everything it left running have exited, whether CMD
# succeeded, failed or was killed, and nothing is ever mounted on the host. With
# _debian_chroot_replace=exec, CMD keeps the PID of the caller (each step execs the
# next), so a caller that started it in the background ends it with `kill $!`. CMD gets
# the caller's environment, except PATH (the chroot's own) and LD_* variables.
#
# The host needs debootstrap (installed here when missing) and Debian's archive. Only
# the chroot's own apt sources name its suite; the host's are never touched.

DEBIAN_CHROOT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEBIAN_CHROOT_MIRROR="${DEBIAN_CHROOT_MIRROR:-${TRIXIE_CHROOT_MIRROR:-http://deb.debian.org/debian}}"

_debian_chroot_log() { echo "$(basename "$1")_chroot: ${*:2}" >&2; }

# The package list as one line: written into the chroot once everything is installed.
_debian_chroot_stamp_text() { printf '%s\n' "$@" | sort | tr '\n' ' '; }

_debian_chroot_host_apt() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=900 "$@"
}

# _debian_chroot_run_in DIR BINDS CMD...: runs CMD inside DIR in a private mount
# namespace where the host's /proc, /dev, /sys, /tmp, the clone, the current directory
# and BINDS are bound at the same paths.
_debian_chroot_run_in() {
  local dir=$1 bind_list=$2
  shift 2
  local -a binds=(/tmp "$DEBIAN_CHROOT_ROOT" "$PWD")
  local extra
  if [ -n "$bind_list" ]; then
    IFS=: read -r -a extra <<<"$bind_list"
    binds+=("${extra[@]}")
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo -E"
  # shellcheck disable=SC2016
  ${_debian_chroot_replace:-} $sudo unshare --mount --propagation private -- /bin/bash -c '
    set -e
    dir=$1 count=$2
    shift 2
    binds=("${@:1:count}")
    shift "$count"
    # The root made a mount point of its own, as a system root is: a command inside can
    # then make a mount namespace of its own too (unshare -m changes the propagation of /).
    mount --rbind "$dir" "$dir"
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
  ' debian-chroot "$dir" "${#binds[@]}" "${binds[@]}" "$@"
}

# debian_chroot_setup SUITE DIR PACKAGE...: builds the chroot if it is missing and
# installs any of the packages it lacks. Safe to run again, and from several shells at
# once.
debian_chroot_setup() {
  local suite=$1 dir=$2
  shift 2
  local stamp="$dir/.kelvane-packages"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(_debian_chroot_stamp_text "$@")" ]; then
    return 0
  fi
  mkdir -p "$(dirname "$dir")"
  (
    flock 9
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(_debian_chroot_stamp_text "$@")" ]; then
      exit 0
    fi
    if [ ! -x "$dir/usr/bin/apt-get" ] || [ ! -f "$dir/.kelvane-base" ]; then
      if ! command -v debootstrap >/dev/null; then
        _debian_chroot_log "$suite" "installing debootstrap on the host"
        _debian_chroot_host_apt update -qq
        DEBIAN_FRONTEND=noninteractive _debian_chroot_host_apt install -y -qq --no-install-recommends debootstrap >/dev/null
      fi
      # A suite newer than the host's debootstrap is bootstrapped the way every
      # current suite is: with the script of unstable.
      local -a script=()
      [ -e "/usr/share/debootstrap/scripts/$suite" ] || script=(/usr/share/debootstrap/scripts/sid)
      _debian_chroot_log "$suite" "building a Debian $suite root in $dir (debootstrap)"
      rm -rf "$dir"
      # debootstrap mounts /proc inside the target; a namespace of its own makes sure
      # nothing stays mounted if it fails.
      if ! unshare --mount --propagation private -- \
          debootstrap --variant=minbase "$suite" "$dir" "$DEBIAN_CHROOT_MIRROR" "${script[@]}" >"$dir.debootstrap.log" 2>&1; then
        _debian_chroot_log "$suite" "debootstrap failed; the end of its log ($dir.debootstrap.log):"
        tail -n 30 "$dir.debootstrap.log" >&2
        exit 1
      fi
      touch "$dir/.kelvane-base"
    fi
    # The archive served here may be a copy older than the Valid-Until date of a
    # testing suite's Release file; its signature is still checked.
    printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\nAcquire::Check-Valid-Until "false";\n' \
      >"$dir/etc/apt/apt.conf.d/90kelvane"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    _debian_chroot_log "$suite" "installing in the chroot: $*"
    (cd / && _debian_chroot_run_in "$dir" "" /bin/bash -c '
      set -e
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "$@" >/dev/null
      apt-get clean
    ' install "$@") >"$dir.apt.log" 2>&1 || {
      _debian_chroot_log "$suite" "installing the packages failed; the end of the log ($dir.apt.log):"
      tail -n 30 "$dir.apt.log" >&2
      exit 1
    }
    _debian_chroot_stamp_text "$@" >"$stamp"
    _debian_chroot_log "$suite" "ready: $dir"
  ) 9>"$dir.lock"
}

# debian_chroot_exec DIR BINDS CMD...: runs CMD inside the chroot (see the top of this file).
debian_chroot_exec() {
  local dir=$1
  if [ ! -f "$dir/.kelvane-packages" ]; then
    _debian_chroot_log "$dir" "no chroot at $dir; run 'scripts/$(basename "$dir")_chroot.sh setup' first"
    return 1
  fi
  _debian_chroot_run_in "$@"
}

debian_chroot_remove() {
  local dir=$1 proc
  # Refuses while a process still has its root inside (its mounts are still there).
  for proc in /proc/[0-9]*; do
    if [ "$(readlink "$proc/root" 2>/dev/null)" = "$dir" ]; then
      _debian_chroot_log "$dir" "process ${proc#/proc/} still runs inside $dir; not removing it"
      return 1
    fi
  done
  rm -rf "$dir" "$dir".{lock,debootstrap.log,apt.log}
}

# debian_chroot_command NAME ARGS...: the command line of a chroot's script, whose
# functions are NAME_chroot_setup, NAME_chroot_exec and NAME_chroot_remove, and whose
# directory is in NAME_CHROOT_DIR (upper case).
debian_chroot_command() {
  local name=$1 dir_variable
  dir_variable="${1^^}_CHROOT_DIR"
  shift
  case "${1:-}" in
    setup) "${name}_chroot_setup" ;;
    exec)
      shift
      [ $# -gt 0 ] || { echo "usage: ${name}_chroot.sh exec CMD [ARGS...]" >&2; return 2; }
      # The command takes over this process (and its PID).
      _debian_chroot_replace=exec "${name}_chroot_exec" "$@"
      ;;
    path) echo "${!dir_variable}" ;;
    remove) "${name}_chroot_remove" ;;
    *)
      echo "usage: ${name}_chroot.sh setup | exec CMD [ARGS...] | path | remove" >&2
      return 2
      ;;
  esac
}
