#!/usr/bin/env bash
# Installs the Debian packages of the given lists (scripts/packages/<list>.txt). Safe to run again.
#   setup-debian.sh          runtime, build and test: everything the tests need (CI, test.sh)
#   setup-debian.sh build    runtime and build only: what building and running the server need
# With VELQOR_SETUP_SIMULATE=<dir> it decides against the package database <dir>/status instead
# of this machine's and only asks apt's solver what it would do (apt-get -s): it prints the
# solver's plan, installs nothing, needs no root and writes nothing outside <dir>.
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

query=(dpkg-query)
apt=(apt-get)
simulate=${VELQOR_SETUP_SIMULATE:-}
if [ -n "$simulate" ]; then
  query=(dpkg-query --admindir="$simulate")
  apt=(apt-get -s -o Dir::State::status="$simulate/status"
    -o Dir::State::extended_states="$simulate/extended_states"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
fi

installed() {
  "${query[@]}" -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
# An entry "a|b|c" is met by any one of them; when none is installed, the first is.
missing=()
for entry in "${packages[@]}"; do
  met=
  for p in ${entry//|/ }; do
    if installed "$p"; then met=1; break; fi
  done
  [ -n "$met" ] || missing+=("${entry%%|*}")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
echo "setup: installing ${missing[*]}"

export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ -n "$simulate" ] || [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# A dry run reads the package lists as they are.
[ -n "$simulate" ] || "${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
