#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what .clang-format makes of it.
#   scripts/check-format.sh        report the files
#   scripts/check-format.sh --fix  rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find common update sonoril tests bench fuzz -name '*.cpp' -o -name '*.h')
fi
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi
