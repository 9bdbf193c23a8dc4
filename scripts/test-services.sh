#!/usr/bin/env bash
# Starts the system services the tests rely on, if they are not running yet:
# the system D-Bus and the Avahi daemon. X servers, PulseAudio and session
# buses are started per test by the tests themselves.
set -uo pipefail

start_system_dbus() {
  if [ -S /run/dbus/system_bus_socket ] && dbus-send --system --dest=org.freedesktop.DBus \
      --type=method_call --print-reply / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    return 0
  fi
  mkdir -p /run/dbus
  rm -f /run/dbus/pid
  dbus-daemon --system --fork || echo "test-services: system D-Bus did not start"
}

start_avahi() {
  if avahi-daemon --check 2>/dev/null; then return 0; fi
  avahi-daemon --daemonize --no-drop-root --no-chroot 2>/dev/null \
    || echo "test-services: avahi-daemon did not start (DNS-SD tests will skip)"
  for _ in $(seq 1 50); do avahi-daemon --check 2>/dev/null && return 0; sleep 0.1; done
}

if [ "$(id -u)" -eq 0 ]; then
  start_system_dbus
  start_avahi
else
  echo "test-services: not root, using whatever system services already run"
fi
