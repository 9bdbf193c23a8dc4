#!/usr/bin/env bash
# Builds velqor-server and runs it with the given options on this desktop.
# Installs only what building and running need (sudo for that step alone): never a
# sound server or the test tools, so a desktop keeps the sound server it has.
# Run it as the desktop user; run through sudo, it builds and serves as the user
# who called sudo, with that user's display, session bus and XDG folders.
#   run-server.sh [server options]   set up, build and run
#   run-server.sh --setup-only       the package step alone (with VELQOR_SETUP_SIMULATE, see
#                                    setup-debian.sh, a dry run against another package database)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh build
[ "${1:-}" = --setup-only ] && exit 0

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  runtime=/run/user/$uid
  exec sudo -u "$SUDO_USER" env -i PATH="$PATH" HOME="$home" USER="$SUDO_USER" \
    LOGNAME="$SUDO_USER" DISPLAY="${DISPLAY:-:0}" XAUTHORITY="${XAUTHORITY:-$home/.Xauthority}" \
    XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus" \
    bash "$PWD/scripts/run-server.sh" "$@"
fi

dir=${VELQOR_RUN_BUILD_DIR:-build-run}
VELQOR_BUILD_DIR=$dir bash scripts/build.sh -DVELQOR_BUILD_TESTS=OFF -DVELQOR_BUILD_BENCH=OFF
exec "$dir/src/app/velqor-server" "$@"
