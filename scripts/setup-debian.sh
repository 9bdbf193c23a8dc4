#!/usr/bin/env bash
# Installs the Debian packages of the given lists (scripts/packages/<list>.txt). Safe to run again.
#   setup-debian.sh          runtime, build and test: everything the tests need (CI, test.sh)
#   setup-debian.sh build    runtime and build only: what building and running the server need
set -euo pipefail
cd "$(dirname "$0")"

case "${1:-test}" in
  build) lists=(runtime build) ;;
  test) lists=(runtime build test) ;;
  *) echo "usage: setup-debian.sh [build|test]" >&2; exit 2 ;;
esac

packages=()
for list in "${lists[@]}"; do
  while read -r line; do
    line=${line%%#*}
    [ -n "${line// /}" ] && packages+=($line)
  done < "packages/$list.txt"
done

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
