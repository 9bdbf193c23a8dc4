#!/usr/bin/env bash
# Installs what Velqor needs, builds it and runs every test (unit and integration).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
bash scripts/build.sh
bash scripts/test-services.sh
cd "${VELQOR_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 -j2
