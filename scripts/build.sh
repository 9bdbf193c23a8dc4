#!/usr/bin/env bash
# Configures and builds into build/ (or $VELQOR_BUILD_DIR). Extra args go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VELQOR_BUILD_DIR:-build}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${VELQOR_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
ninja -C "$dir"
