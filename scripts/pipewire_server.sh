#!/usr/bin/env bash
# A private PipeWire session, as desktops run it (pipewire, wireplumber and pipewire-pulse
# on a private D-Bus session bus), with the same null sinks as scripts/sound_server.sh.
# Clients reach it through pipewire-pulse, exactly as they reach a PulseAudio server.
#
# Source it to get the functions, or run it as a command:
#   scripts/pipewire_server.sh start DIR   # prints, one per line (shell assignments, as
#                                          # scripts/sound_server.sh prints them):
#       PULSE_SERVER=unix:DIR/run/pulse/native
#       PID=...              pipewire-pulse, the process clients talk to
#       PIPEWIRE_PID=...     the graph (pipewire)
#       WIREPLUMBER_PID=...  the session manager
#       DBUS_PID=...         the session bus
#       SERVER_PIDS=...      pipewire-pulse, pipewire and wireplumber, comma-separated
#   scripts/pipewire_server.sh stop DIR
#
# Each session lives in its own directory DIR (runtime directory, bus socket, home,
# logs, PID files); several can run at once. Every process is started directly, so the
# PIDs are the daemons' own, and stopped by PID. If any part fails to come up, whatever
# was started is stopped again and the logs go to stderr.
#
# PipeWire 0.3.65's pipewire-pulse creates every null sink as float32 whatever format is
# asked for (1.4 keeps it), and the graph runs at 48 kHz, so sinks at other rates are
# resampled. Run inside the chroot of scripts/trixie_chroot.sh, the script starts
# Debian 13's PipeWire 1.4 just the same; DIR must then be bound at the same path on
# both sides (it is under /tmp, or listed in TRIXIE_CHROOT_BINDS), and stop works from
# either side.

# The sink and input tables (sound_server_sinks.txt, sound_server_sources.txt) and the
# process helpers are the PulseAudio server's. pipewire-pulse's pipe source, unlike
# PulseAudio's, runs on the graph's clock: silence while nothing is written, and what
# is written at the graph's pace. With 0.3.65 the end of a write that does not fill a
# whole graph cycle did not come out (until more was written): follow what must arrive
# with some silence.
# shellcheck source=sound_server.sh
source "$(dirname "${BASH_SOURCE[0]}")/sound_server.sh"

# Seconds to wait for each part to come up.
PIPEWIRE_SERVER_START_TIMEOUT=${PIPEWIRE_SERVER_START_TIMEOUT:-${SOUND_SERVER_START_TIMEOUT:-15}}

_pipewire_server_pactl() {
  local dir=$1
  PULSE_SERVER="unix:$dir/run/pulse/native" pactl "${@:2}"
}

# _pipewire_server_run DIR NAME COMMAND...: starts COMMAND in the background with the
# session's private environment, logging to DIR/NAME.log, and records "NAME PID" in
# DIR/pids. Sets _pipewire_server_pid.
_pipewire_server_run() {
  local dir=$1 name=$2
  # The caller's sound-server settings must not leak in; everything the daemons keep
  # (state, configuration, runtime sockets) stays inside DIR.
  env -u PULSE_SERVER -u PULSE_RUNTIME_PATH -u PIPEWIRE_REMOTE -u PIPEWIRE_RUNTIME_DIR \
    -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/config" \
    XDG_STATE_HOME="$dir/home/state" XDG_DATA_HOME="$dir/home/data" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus" \
    "${@:3}" </dev/null >"$dir/$name.log" 2>&1 &
  _pipewire_server_pid=$!
  echo "$name $_pipewire_server_pid" >>"$dir/pids"
}

_pipewire_server_fail() {
  local dir=$1 message=$2
  local log
  echo "pipewire_server_start: $message" >&2
  for log in "$dir"/*.log; do
    [[ -s "$log" ]] || continue
    echo "--- $log (last 40 lines)" >&2
    tail -n 40 "$log" >&2
  done
  pipewire_server_stop "$dir"
  return 1
}

# _pipewire_server_set_default DIR sink|source NAME
_pipewire_server_set_default() {
  local dir=$1 kind=$2 name=$3
  _pipewire_server_pactl "$dir" "set-default-$kind" "$name" &&
    [[ "$(_pipewire_server_pactl "$dir" "get-default-$kind")" == "$name" ]]
}

# pipewire_server_start DIR: starts the session in DIR (created if missing), waits until
# pipewire-pulse answers with every sink in place and the default sink chosen, and
# exports PULSE_SERVER, PIPEWIRE_SERVER_PID (pipewire-pulse), PIPEWIRE_SERVER_GRAPH_PID,
# PIPEWIRE_SERVER_WIREPLUMBER_PID, PIPEWIRE_SERVER_DBUS_PID. Returns non-zero (with the
# logs on stderr, and nothing left running) if it does not come up.
pipewire_server_start() {
  local dir=${1:?usage: pipewire_server_start DIR}
  local SOUND_SERVER_START_TIMEOUT=$PIPEWIRE_SERVER_START_TIMEOUT  # read by _sound_server_wait
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd) || return 1
  # A unix socket path longer than this would be cut short, silently, by both sides.
  if ((${#dir} + 17 > 107)); then  # 17: "/run/pulse/native"
    echo "pipewire_server_start: $dir is too long a path for the session's sockets" >&2
    return 1
  fi
  local name pid
  if [[ -f "$dir/pids" ]]; then
    while read -r name pid; do
      if _sound_server_alive "$pid"; then
        echo "pipewire_server_start: a session already runs in $dir ($name, PID $pid)" >&2
        return 1
      fi
    done <"$dir/pids"
  fi
  rm -rf "$dir/run" "$dir/bus" "$dir/pids" "$dir"/*.log
  mkdir -p "$dir/run" "$dir/home/config" "$dir/home/state" "$dir/home/data" || return 1
  chmod 700 "$dir/run"

  _pipewire_server_run "$dir" dbus-daemon dbus-daemon --session --nofork --nopidfile --nosyslog \
    --address="unix:path=$dir/bus"
  local dbus_pid=$_pipewire_server_pid
  _sound_server_wait "$dir" "$dbus_pid" test -S "$dir/bus" ||
    { _pipewire_server_fail "$dir" "the session bus did not come up"; return 1; }

  _pipewire_server_run "$dir" pipewire pipewire
  local graph_pid=$_pipewire_server_pid
  _sound_server_wait "$dir" "$graph_pid" test -S "$dir/run/pipewire-0" ||
    { _pipewire_server_fail "$dir" "pipewire did not come up"; return 1; }

  _pipewire_server_run "$dir" wireplumber wireplumber
  local wireplumber_pid=$_pipewire_server_pid
  _pipewire_server_run "$dir" pipewire-pulse pipewire-pulse
  local pulse_pid=$_pipewire_server_pid
  _sound_server_wait "$dir" "$pulse_pid" _pipewire_server_pactl "$dir" info ||
    { _pipewire_server_fail "$dir" "pipewire-pulse did not answer"; return 1; }

  local entry format rate channels map
  for entry in "${SOUND_SERVER_SINKS[@]}"; do
    read -r name format rate channels map <<<"$entry"
    _pipewire_server_pactl "$dir" load-module module-null-sink sink_name="$name" format="$format" \
      rate="$rate" channels="$channels" channel_map="$map" >/dev/null ||
      { _pipewire_server_fail "$dir" "could not create $name"; return 1; }
  done
  for entry in "${SOUND_SERVER_SOURCES[@]}"; do
    # Word splitting wanted: one argument per key=value.
    # shellcheck disable=SC2046
    _pipewire_server_pactl "$dir" load-module module-pipe-source $(sound_server_source_arguments "$dir" "$entry") \
      >/dev/null || { _pipewire_server_fail "$dir" "could not create the input ${entry%% *}"; return 1; }
  done
  # The default sink is kept in metadata that wireplumber creates (until then pactl
  # answers "Not supported"), and applied by wireplumber: once it shows, the session
  # manager is working.
  _sound_server_wait "$dir" "$wireplumber_pid" _pipewire_server_set_default "$dir" sink "$SOUND_SERVER_DEFAULT_SINK" ||
    { _pipewire_server_fail "$dir" "the default sink could not be set (is wireplumber running?)"; return 1; }
  if [[ -n "$SOUND_SERVER_DEFAULT_SOURCE" ]]; then
    _sound_server_wait "$dir" "$wireplumber_pid" _pipewire_server_set_default "$dir" source "$SOUND_SERVER_DEFAULT_SOURCE" ||
      { _pipewire_server_fail "$dir" "the default input could not be set"; return 1; }
  fi

  export PULSE_SERVER="unix:$dir/run/pulse/native"
  export PIPEWIRE_SERVER_PID=$pulse_pid
  export PIPEWIRE_SERVER_GRAPH_PID=$graph_pid
  export PIPEWIRE_SERVER_WIREPLUMBER_PID=$wireplumber_pid
  export PIPEWIRE_SERVER_DBUS_PID=$dbus_pid
}

# pipewire_server_stop DIR: stops every process of the session in DIR, last started
# first (SIGTERM, then SIGKILL if one has not exited within 5 s). Quiet if nothing runs.
pipewire_server_stop() {
  local dir=${1:?usage: pipewire_server_stop DIR}
  [[ -f "$dir/pids" ]] || return 0
  local -a entries=()
  local line
  while read -r line; do
    entries=("$line" "${entries[@]}")
  done <"$dir/pids"
  rm -f "$dir/pids"
  local name pid tries
  for line in "${entries[@]}"; do
    read -r name pid <<<"$line"
    kill -TERM "$pid" 2>/dev/null || continue
    for ((tries = 0; tries < 100; tries++)); do
      _sound_server_alive "$pid" || break
      sleep 0.05
    done
    if _sound_server_alive "$pid"; then
      echo "pipewire_server_stop: $name (PID $pid) ignored SIGTERM; sending SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null
    fi
  done
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    start)
      [[ -n "${2:-}" ]] || { echo "usage: $0 start DIR" >&2; exit 2; }
      pipewire_server_start "$2" || exit 1
      printf '%s=%q\n' PULSE_SERVER "$PULSE_SERVER" PID "$PIPEWIRE_SERVER_PID" \
        PIPEWIRE_PID "$PIPEWIRE_SERVER_GRAPH_PID" WIREPLUMBER_PID "$PIPEWIRE_SERVER_WIREPLUMBER_PID" \
        DBUS_PID "$PIPEWIRE_SERVER_DBUS_PID" \
        SERVER_PIDS "$PIPEWIRE_SERVER_PID,$PIPEWIRE_SERVER_GRAPH_PID,$PIPEWIRE_SERVER_WIREPLUMBER_PID"
      ;;
    stop)
      [[ -n "${2:-}" ]] || { echo "usage: $0 stop DIR" >&2; exit 2; }
      pipewire_server_stop "$2"
      ;;
    *)
      echo "usage: $0 start DIR | stop DIR" >&2
      exit 2
      ;;
  esac
fi
