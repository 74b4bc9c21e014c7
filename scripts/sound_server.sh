#!/usr/bin/env bash
# A private PulseAudio server with null sinks, for tests, CI and demos.
#
# Source it to get the functions, or run it as a command:
#   scripts/sound_server.sh start DIR   # prints PULSE_SERVER=unix:DIR/native and PID=...
#   scripts/sound_server.sh stop DIR
#
# What `start` prints are shell assignments, one a line, quoted for the shell: a shell
# takes them with eval "$(scripts/sound_server.sh start DIR)".
#
# Each server lives in its own directory DIR (socket, log, PID files); several can run
# at once. Its sinks, in different formats and with stable names, are those listed in
# sound_server_sinks.txt beside this script; the first one listed is the default. Every
# sink gets a low-latency stream of silence so that it never renders far ahead while
# idle: without it a new monitor stream's first data comes 0.3-2 s late.
#
# Its inputs (microphones) are those listed in sound_server_sources.txt: pipe sources,
# each capturing what is written to the fifo DIR/<name>.fifo. PulseAudio's pipe source
# has no clock of its own: it delivers what is written as soon as it is written, and
# nothing while nothing is written.

# Each sink as one line: name, sample format, rate, channels, channel map.
SOUND_SERVER_SINKS=()
_sound_server_read_sinks() {
  local table line
  table="$(dirname "${BASH_SOURCE[0]}")/sound_server_sinks.txt"
  [[ -r "$table" ]] || { echo "sound_server.sh: cannot read the sink table $table" >&2; return 1; }
  while read -r line; do
    [[ -z "$line" || "$line" == "#"* ]] || SOUND_SERVER_SINKS+=("$line")
  done <"$table"
  ((${#SOUND_SERVER_SINKS[@]} > 0)) || { echo "sound_server.sh: $table lists no sink" >&2; return 1; }
  read -r SOUND_SERVER_DEFAULT_SINK _ <<<"${SOUND_SERVER_SINKS[0]}"
}
_sound_server_read_sinks || return 1 2>/dev/null || exit 1

# Each input as one line: name, sample format, rate, channels, channel map, description.
SOUND_SERVER_SOURCES=()
_sound_server_read_sources() {
  local table line
  table="$(dirname "${BASH_SOURCE[0]}")/sound_server_sources.txt"
  [[ -r "$table" ]] || { echo "sound_server.sh: cannot read the input table $table" >&2; return 1; }
  while read -r line; do
    [[ -z "$line" || "$line" == "#"* ]] || SOUND_SERVER_SOURCES+=("$line")
  done <"$table"
  SOUND_SERVER_DEFAULT_SOURCE=
  ((${#SOUND_SERVER_SOURCES[@]} == 0)) || read -r SOUND_SERVER_DEFAULT_SOURCE _ <<<"${SOUND_SERVER_SOURCES[0]}"
}
_sound_server_read_sources || return 1 2>/dev/null || exit 1

# sound_server_source_arguments DIR ENTRY: the module-pipe-source arguments of one line
# of the input table, its fifo in DIR. The same for PulseAudio and pipewire-pulse.
sound_server_source_arguments() {
  local dir=$1 name format rate channels map description
  read -r name format rate channels map description <<<"$2"
  echo "source_name=$name file=$dir/$name.fifo format=$format rate=$rate channels=$channels" \
    "channel_map=$map source_properties=device.description=$description"
}

# Seconds to wait for the server to answer after it was started.
SOUND_SERVER_START_TIMEOUT=${SOUND_SERVER_START_TIMEOUT:-15}

_sound_server_pactl() {
  local dir=$1
  PULSE_SERVER="unix:$dir/native" pactl "${@:2}"
}

_sound_server_alive() {
  local pid=$1
  [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# _sound_server_wait DIR PID COMMAND...: retries COMMAND every 50 ms until it succeeds;
# fails once the server PID has exited or SOUND_SERVER_START_TIMEOUT has passed.
_sound_server_wait() {
  local dir=$1 pid=$2
  local tries
  for ((tries = SOUND_SERVER_START_TIMEOUT * 20; tries > 0; tries--)); do
    "${@:3}" >/dev/null 2>&1 && return 0
    _sound_server_alive "$pid" || return 1
    sleep 0.05
  done
  return 1
}

# True once every sink has a stream playing into it.
_sound_server_all_sinks_fed() {
  local dir=$1
  local streams
  streams=$(_sound_server_pactl "$dir" list short sink-inputs | wc -l) || return 1
  ((streams >= ${#SOUND_SERVER_SINKS[@]}))
}

# Keeps every silence stream on its own sink whatever the default sink becomes. The
# daemon moves the streams on the old default sink to the new one unless they were
# moved to their sink by hand (and not while it was the default): so, with a
# stream-less sink as the default for the while, each stream is moved away and back.
# Without this, the silence streams pile up on whichever sink was made the default
# last, and a sink left without its stream may be switched to another rate.
_sound_server_pin_streams() {
  local dir=$1
  local helper="pin_helper_$$" module id sink
  module=$(_sound_server_pactl "$dir" load-module module-null-sink sink_name="$helper") || return 1
  _sound_server_pactl "$dir" set-default-sink "$helper" || return 1
  while read -r id sink _; do
    _sound_server_pactl "$dir" move-sink-input "$id" "$helper" &&
      _sound_server_pactl "$dir" move-sink-input "$id" "$sink" || return 1
  done < <(_sound_server_pactl "$dir" list short sink-inputs)
  _sound_server_pactl "$dir" set-default-sink "$SOUND_SERVER_DEFAULT_SINK" &&
    _sound_server_pactl "$dir" unload-module "$module"
}

# sound_server_start DIR: starts the server in DIR (created if missing), waits until it
# answers, exports PULSE_SERVER and SOUND_SERVER_PID. Returns non-zero (with the
# server's log on stderr) if it does not come up.
sound_server_start() {
  local dir=${1:?usage: sound_server_start DIR}
  mkdir -p "$dir" || return 1
  dir=$(cd "$dir" && pwd) || return 1
  # A unix socket path longer than this would be cut short, silently, by both sides.
  if ((${#dir} + 7 > 107)); then  # 7: "/native"
    echo "sound_server_start: $dir is too long a path for the server's socket" >&2
    return 1
  fi
  mkdir -p "$dir/config" "$dir/state"

  if [[ -f "$dir/pid" ]] && _sound_server_alive "$(cat "$dir/pid")"; then
    echo "sound_server_start: a server already runs in $dir (PID $(cat "$dir/pid"))" >&2
    return 1
  fi
  # What a server that was killed left behind goes: its socket, the PID files, the
  # silence streams' log and the inputs' fifos (the pipe source will not load over an
  # existing file).
  local entry name format rate channels map
  rm -f "$dir/native" "$dir/pid" "$dir/keepalive.pids" "$dir/keepalive.log"
  for entry in "${SOUND_SERVER_SOURCES[@]}"; do
    read -r name _ <<<"$entry"
    rm -f "$dir/$name.fifo"
  done

  local -a modules=(-L "module-native-protocol-unix socket=$dir/native auth-anonymous=1")
  for entry in "${SOUND_SERVER_SINKS[@]}"; do
    read -r name format rate channels map <<<"$entry"
    modules+=(-L "module-null-sink sink_name=$name format=$format rate=$rate channels=$channels channel_map=$map")
  done
  for entry in "${SOUND_SERVER_SOURCES[@]}"; do
    modules+=(-L "module-pipe-source $(sound_server_source_arguments "$dir" "$entry")")
  done

  # Started directly (not through a function) so that $! is the daemon's own PID. The
  # daemon keeps its state and configuration inside DIR, not in the caller's home.
  HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" \
    pulseaudio --daemonize=no -n --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --disallow-exit "${modules[@]}" \
    </dev/null >"$dir/log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/pid"

  if ! _sound_server_wait "$dir" "$pid" _sound_server_pactl "$dir" info; then
    echo "sound_server_start: the server did not answer; its log ($dir/log):" >&2
    cat "$dir/log" >&2
    sound_server_stop "$dir"
    return 1
  fi
  for entry in "${SOUND_SERVER_SINKS[@]}"; do
    read -r name format rate channels map <<<"$entry"
    PULSE_SERVER="unix:$dir/native" pacat --playback --raw --device="$name" --format="$format" --rate="$rate" \
      --channels="$channels" --channel-map="$map" --latency-msec=20 --stream-name=keepalive \
      /dev/zero </dev/null >>"$dir/keepalive.log" 2>&1 &
    echo "$!" >>"$dir/keepalive.pids"
  done
  if ! _sound_server_wait "$dir" "$pid" _sound_server_all_sinks_fed "$dir"; then
    echo "sound_server_start: the silence streams did not connect; $dir/keepalive.log:" >&2
    cat "$dir/keepalive.log" >&2
    sound_server_stop "$dir"
    return 1
  fi
  if ! _sound_server_pin_streams "$dir"; then
    echo "sound_server_start: could not pin the silence streams to their sinks" >&2
    sound_server_stop "$dir"
    return 1
  fi
  _sound_server_pactl "$dir" set-default-sink "$SOUND_SERVER_DEFAULT_SINK" || {
    sound_server_stop "$dir"
    return 1
  }
  if [[ -n "$SOUND_SERVER_DEFAULT_SOURCE" ]]; then
    _sound_server_pactl "$dir" set-default-source "$SOUND_SERVER_DEFAULT_SOURCE" || {
      echo "sound_server_start: the input $SOUND_SERVER_DEFAULT_SOURCE is missing; the server's log ($dir/log):" >&2
      cat "$dir/log" >&2
      sound_server_stop "$dir"
      return 1
    }
  fi
  # Restart each sink's rendering so that it follows the low latency from now on.
  for entry in "${SOUND_SERVER_SINKS[@]}"; do
    read -r name _ <<<"$entry"
    _sound_server_pactl "$dir" suspend-sink "$name" 1 &&
      _sound_server_pactl "$dir" suspend-sink "$name" 0 || {
      sound_server_stop "$dir"
      return 1
    }
  done

  export PULSE_SERVER="unix:$dir/native"
  export SOUND_SERVER_PID=$pid
}

# sound_server_stop DIR: stops the server started in DIR (SIGTERM, then SIGKILL if it
# has not exited within 5 s) and its silence streams. Quiet if nothing runs there.
sound_server_stop() {
  local dir=${1:?usage: sound_server_stop DIR}
  local pid
  if [[ -f "$dir/keepalive.pids" ]]; then
    while read -r pid; do
      kill -TERM "$pid" 2>/dev/null
    done <"$dir/keepalive.pids"
    rm -f "$dir/keepalive.pids"
  fi
  [[ -f "$dir/pid" ]] || return 0
  pid=$(cat "$dir/pid")
  rm -f "$dir/pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    _sound_server_alive "$pid" || return 0
    sleep 0.05
  done
  echo "sound_server_stop: PID $pid ignored SIGTERM; sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null
  return 0
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    start)
      [[ -n "${2:-}" ]] || { echo "usage: $0 start DIR" >&2; exit 2; }
      sound_server_start "$2" || exit 1
      printf '%s=%q\n' PULSE_SERVER "$PULSE_SERVER" PID "$SOUND_SERVER_PID"
      ;;
    stop)
      [[ -n "${2:-}" ]] || { echo "usage: $0 stop DIR" >&2; exit 2; }
      sound_server_stop "$2"
      ;;
    *)
      echo "usage: $0 start DIR | stop DIR" >&2
      exit 2
      ;;
  esac
fi
