#!/usr/bin/env bash
# Checks C++ files against the root .clang-format. With a git revision as the
# argument, only the files changed since it; without, every tracked C++ file.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$1" -- '*.cpp' '*.h')
else
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
fi
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files to check"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "format: run clang-format -i on the files above"
  exit 1
fi
echo "format: ${#files[@]} file(s) ok"
