#!/usr/bin/env bash
# Builds build-tsan/ with ThreadSanitizer and runs the unit tests, the process tests
# that stream and the Wayland backends' process tests under it. Every instrumented
# process (test binaries, velqor-server, velqor-client) writes its reports to one
# folder; any report fails the run, also one from a process whose test passed (a race
# at shutdown). Extra args go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VELQOR_TSAN_BUILD_DIR:-build-tsan}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${VELQOR_BUILD_TYPE:-RelWithDebInfo} \
  -DVELQOR_SANITIZE=thread -DVELQOR_BUILD_BENCH=OFF "$@" >/dev/null
# Only what the tests below run: the two programs and every unit test binary.
mapfile -t units < <(ninja -C "$dir" -t targets all | sed -n 's/^\(unit_[a-z0-9_]*\): phony$/\1/p')
((${#units[@]})) || { echo "no unit test targets in $dir" >&2; exit 1; }
ninja -C "$dir" velqor-server velqor-client "${units[@]}"

reports="$PWD/$dir/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp log_path=$reports/tsan second_deadlock_stack=1"

cd "$dir"
status=0
# A selection by name that matches fewer tests than it names has gone stale (a test
# was renamed): it would quietly run what it holds back, or drop what it singles out.
require_tests() {
  local regex=$1 named=$2 found
  found=$(ctest -N -R "$regex" | sed -n 's/^Total Tests: //p')
  if [[ $found != "$named" ]]; then
    echo "tsan.sh: $regex names $named test(s) but matches ${found:-none}" >&2
    exit 1
  fi
}
export VELQOR_SLOW_BUILD=1
# Process tests leave out measures the checker distorts (the RSS bound).
export VELQOR_SANITIZER=thread
ctest --output-on-failure --timeout 900 -j2 -L unit || status=1
# Open: under TSan the restart case's record stream is refused at session start
# ("no sound server: Connection terminated"), so no loss can follow; it passes on
# the normal and ASan builds, and the other sound-server cases run here.
# The slow reader judges fresh video by the stream's own timeline, which falls
# behind the clock when a second instrumented stream shares the two cores: it
# runs alone, after the others.
held_back=(sound_server_restart slow_reader)
held_back_regex="^media_process_($(IFS='|'; echo "${held_back[*]}"))\$"
require_tests "$held_back_regex" "${#held_back[@]}"
require_tests '^media_process_slow_reader$' 1
ctest --output-on-failure --timeout 900 -j2 -R '^media_process_' -E "$held_back_regex" || status=1
ctest --output-on-failure --timeout 900 -R '^media_process_slow_reader$' || status=1
# The Wayland backends' tests through the server: GNOME's bus, PipeWire and input
# threads; the wlroots connection's thread and its input and clipboard threads.
require_tests '^gnome_(process|input_process)_' 11
ctest --output-on-failure --timeout 900 -j2 -R '^gnome_(process|input_process)_' || status=1
require_tests '^wlroots_(server|stream)_' 10
ctest --output-on-failure --timeout 900 -j2 -R '^wlroots_(server|stream)_' || status=1

shopt -s nullglob
found=("$reports"/tsan.*)
if ((${#found[@]})); then
  echo "ThreadSanitizer reports from ${#found[@]} process(es):"
  cat "${found[@]}"
  status=1
fi
exit $status
