#!/usr/bin/env bash
# A private PulseAudio daemon for tests: its own runtime folder, reachable only
# through its socket there, with one null sink named "speakers" as the default
# (the stand-in for the computer's speakers) and a null source "mic" (so, as on
# a desktop, the default source is not a monitor). Works as root: the daemon
# warns that it is not meant for root without --system, and runs anyway.
#
# Null sinks differ from sound cards in one way that matters to tests: an idle
# null sink renders two seconds ahead, and a stream or recording that arrives
# then waits for them. `pactl suspend-sink NAME 1; pactl suspend-sink NAME 0`
# after the stream has started restarts it at the stream's latency.
#
# As a library (bash):
#   source tests/integration/pulse_env.sh
#   pulse_env_start || exit 1   # makes a temporary folder, starts, waits until ready,
#                               # exports PULSE_SERVER, VQ_PULSE_DIR, VQ_PULSE_PID;
#                               # the daemon also ends when this shell does
#   paplay tone.wav             # every client in this shell now uses it
#   pulse_env_stop              # stops the daemon and removes the folder
#
# As a command (for other languages; the caller owns DIR):
#   pulse_env.sh start DIR [OWNER_PID]  # prints "PULSE_SERVER=unix:DIR/native" once
#                                       # ready; if OWNER_PID ends first, the daemon
#                                       # is stopped and DIR removed
#   pulse_env.sh stop DIR               # stops the daemon started in DIR
# The daemon's log is DIR/pulse.log, its process id DIR/pulse.pid.

_pulse_env_launch() {
  local dir=$1 owner=${2:-}
  mkdir -p "$dir/config" "$dir/state" || return 1
  chmod 700 "$dir"
  # -n: no default.pa, so nothing of the user's configuration (no stream or device
  # restore databases) is involved; --realtime/--high-priority off because a
  # container may not grant them; anonymous auth, so clients with another HOME
  # (a server under test with a temporary HOME) need no cookie.
  (
    cd "$dir" || exit 1
    exec env HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir" \
      XDG_CONFIG_HOME="$dir/config" PULSE_STATE_PATH="$dir/state" \
      pulseaudio -n --daemonize=no --system=no --use-pid-file=no --exit-idle-time=-1 \
        --realtime=no --high-priority=no --disallow-module-loading=no \
        --log-target=stderr --log-level=notice \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        -L "module-null-sink sink_name=speakers rate=48000 sink_properties=device.description=speakers" \
        -L "module-null-source source_name=mic" \
        </dev/null >"$dir/pulse.log" 2>&1
  ) &
  local daemon=$!
  echo "$daemon" >"$dir/pulse.pid"
  # A test killed before it could stop the daemon must not leave it behind: a
  # watcher stops it and removes the folder once the owning process is gone.
  if [ -n "$owner" ]; then
    (
      while kill -0 "$owner" 2>/dev/null && kill -0 "$daemon" 2>/dev/null; do sleep 1; done
      if ! kill -0 "$owner" 2>/dev/null; then
        kill "$daemon" 2>/dev/null
        rm -rf "$dir"
      fi
    ) </dev/null >/dev/null 2>&1 &
  fi
  local server="unix:$dir/native" i
  for i in $(seq 1 100); do
    if PULSE_SERVER=$server pactl info >/dev/null 2>&1; then
      # Not for a restart (VQ_PULSE_RESTART=1): clients that reconnect to it
      # may already have chosen another default, which must stay.
      [ "${VQ_PULSE_RESTART:-}" = 1 ] && return 0
      PULSE_SERVER=$server pactl set-default-sink speakers || return 1
      return 0
    fi
    kill -0 "$(cat "$dir/pulse.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "pulse_env: daemon did not come up; its log:" >&2
  cat "$dir/pulse.log" >&2
  _pulse_env_kill "$dir"
  return 1
}

_pulse_env_kill() {
  local dir=$1 pid i
  [ -f "$dir/pulse.pid" ] || return 0
  pid=$(cat "$dir/pulse.pid")
  kill "$pid" 2>/dev/null || true
  # Gone, or a zombie waiting for whoever adopted it to reap it.
  for i in $(seq 1 100); do
    case "$(ps -o stat= -p "$pid" 2>/dev/null)" in '' | Z*) break ;; esac
    sleep 0.05
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$dir/pulse.pid"
}

pulse_env_start() {
  VQ_PULSE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vq-pulse.XXXXXX") || return 1
  if ! _pulse_env_launch "$VQ_PULSE_DIR" "$$"; then
    rm -rf "$VQ_PULSE_DIR"
    unset VQ_PULSE_DIR
    return 1
  fi
  VQ_PULSE_PID=$(cat "$VQ_PULSE_DIR/pulse.pid")
  export VQ_PULSE_DIR VQ_PULSE_PID PULSE_SERVER="unix:$VQ_PULSE_DIR/native"
}

pulse_env_stop() {
  [ -n "${VQ_PULSE_DIR:-}" ] || return 0
  _pulse_env_kill "$VQ_PULSE_DIR"
  rm -rf "$VQ_PULSE_DIR"
  unset VQ_PULSE_DIR VQ_PULSE_PID PULSE_SERVER
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case "${1:-}" in
    start)
      [ -n "${2:-}" ] || { echo "usage: $0 start DIR [OWNER_PID]" >&2; exit 2; }
      _pulse_env_launch "$2" "${3:-}" || exit 1
      echo "PULSE_SERVER=unix:$2/native"
      ;;
    stop)
      [ -n "${2:-}" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
      _pulse_env_kill "$2"
      ;;
    *)
      echo "usage: $0 start|stop DIR   (or source it: pulse_env_start / pulse_env_stop)" >&2
      exit 2
      ;;
  esac
fi
