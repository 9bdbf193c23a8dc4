#!/usr/bin/env bash
# Installs every Debian package Velqor needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format git
  # libraries
  libssl-dev openssl libasio-dev libx264-dev libyuv-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxfixes-dev libxdamage-dev
  libpulse-dev libavahi-client-dev libgtk-3-dev libayatana-appindicator3-dev
  libqrencode-dev libatspi2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # services and tools the tests drive and check with
  xvfb xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils x11-utils
  xdotool xclip imagemagick ffmpeg zbar-tools
  pulseaudio pulseaudio-utils sox
  avahi-daemon avahi-utils dbus dbus-x11 at-spi2-core
  procps psmisc iproute2 python3 python3-gi gir1.2-gtk-3.0
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
