#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) into build-fuzz/ and runs each
# for a bounded time over its seed corpus in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/corpus/<target>/, crashes to build-fuzz/artifacts/. Extra args go to cmake.
#   VELQOR_FUZZ_SECONDS  seconds per target (default 60)
#   VELQOR_FUZZ_TARGETS  targets to run (default: all)
# A target's dictionary of tokens, fuzz/<target>.dict, is used when it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VELQOR_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${VELQOR_FUZZ_SECONDS:-60}
read -r -a targets <<<"${VELQOR_FUZZ_TARGETS:-session_frames psk_file pairing_url tls_identity image_header}"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELQOR_BUILD_FUZZ=ON \
      -DVELQOR_BUILD_TESTS=OFF -DVELQOR_BUILD_BENCH=OFF "$@" >/dev/null
ninja -C "$dir" "${targets[@]/#/fuzz_}"

failed=()
for target in "${targets[@]}"; do
  work="$dir/corpus/$target"
  mkdir -p "$work" "$dir/artifacts"
  log="$dir/fuzz-$target.log"
  extra=()
  [[ -f "fuzz/$target.dict" ]] && extra+=("-dict=fuzz/$target.dict")
  # Frames reach their payload limits only in long inputs: let lengths grow early.
  [[ "$target" == session_frames ]] && extra+=(-max_len=65536 -len_control=10)
  echo "fuzz $target: ${seconds}s"
  # Standard error of the target is closed (-close_fd_mask=2): the session logs
  # several lines per input. Sanitizer reports still reach the log.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     "$dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 -close_fd_mask=2 \
       -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" "${extra[@]}" \
       "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$log" | sed "s/^/  /"
  else
    echo "  FAILED — see $log"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
