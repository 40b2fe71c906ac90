#!/usr/bin/env bash
# Fails when a C++ source of the tree is not formatted as .clang-format says.
# Usage: check_format.sh [source root, the current folder by default]
set -euo pipefail
cd "${1:-.}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.cpp' '*.h')
else
  files=$(find core app host bench tests -name '*.cpp' -o -name '*.h')
fi
echo "$files" | xargs -r clang-format --dry-run -Werror
