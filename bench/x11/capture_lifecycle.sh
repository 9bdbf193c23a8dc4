#!/usr/bin/env bash
# The capture start/SIGTERM loops of the process test with more rounds, as
# the release check asks for: 25 rounds on a moving 1080p screen and 25 fresh
# servers on a still one. VALGRIND=1 runs each server under memcheck instead
# (slow: fewer rounds by default); a memcheck error fails its round.
# Usage: bench/x11/capture_lifecycle.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
server=$build/src/app/velqor-server
client=$build/src/client/velqor-client
test=$here/../../tests/integration/media/capture_lifecycle_test.py
rounds=${2:-25}
if [ "${VALGRIND:-0}" = 1 ]; then
  rounds=${2:-5}
  export VQ_WAIT=${VQ_WAIT:-300}  # start-up and the first 1080p frame are slow under memcheck
  export VQ_CLIENT_TIMEOUT=${VQ_CLIENT_TIMEOUT:-150}  # TLS handshake and auth answers too
  # A handshake that outlasts the server's fixed pending-session limit starts the round over.
  export VQ_RETRY_AUTH_DEADLINE=1
  wrapper=$(mktemp /tmp/vq-valgrind-server.XXXXXX)
  trap 'rm -f "$wrapper"' EXIT
  cat > "$wrapper" <<WRAP
#!/usr/bin/env bash
exec valgrind --quiet --fair-sched=yes --error-exitcode=99 --suppressions=$here/valgrind.supp "$server" "\$@"
WRAP
  chmod +x "$wrapper"
  server=$wrapper
fi
status=0
for mode in moving still; do
  echo "== $mode, $rounds rounds"
  python3 "$test" "$server" "$client" "$mode" "$rounds" || status=1
done
exit $status
