#!/usr/bin/env bash
# Streams velqor-server's test pattern to velqor-client for a few seconds and leaves the
# recording in the current folder: NAME.h264 (H.264 Annex B, as received) and NAME.mp4
# (the same video in an MP4 container).  Usage: scripts/demo.sh [SECONDS] [NAME]
set -euo pipefail
seconds=${1:-5}
name=${2:-velqor-demo}
here=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup-debian.sh
bash scripts/build.sh
bin=$root/${VELQOR_BUILD_DIR:-build}

# A throw-away HOME: its own key and TLS identity, nothing of the user's touched.
work=$(mktemp -d)
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

HOME=$work/home XDG_RUNTIME_DIR=$work/run "$bin/src/app/velqor-server" --port "$port" \
  --test-pattern --width 1280 --height 720 --fps 30 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 200); do
  grep -q "local control on " "$work/server.log" 2>/dev/null && break
  sleep 0.05
done

cd "$here"
HOME=$work/home "$bin/src/client/velqor-client" stream --host 127.0.0.1 --port "$port" \
  --psk-file "$work/home/.velqor-psk" --seconds "$seconds" --video "$name.h264"
ffmpeg -v error -y -framerate 30 -i "$name.h264" -c copy "$name.mp4"
echo "recorded $here/$name.h264 and $here/$name.mp4 — play with: ffplay $name.h264"
