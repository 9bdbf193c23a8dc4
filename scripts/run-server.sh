#!/usr/bin/env bash
# Installs what Velqor needs, builds it and runs velqor-server with the given options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
bash scripts/build.sh
exec build/src/app/velqor-server "$@"
