#!/usr/bin/env bash
# Checks that what changed since the tree took its .clang-format follows it:
# git clang-format compares only the changed lines, so code written before
# keeps its hand layout. Prints the differences and fails when there are any.
# Usage: tools/format-check.sh [base commit]
set -euo pipefail
cd "$(dirname "$0")/.."
base="${1:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)}"
if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "format check: no history to compare with (a shallow clone?); nothing checked"
  exit 0
fi
formatter=$(command -v git-clang-format || command -v git-clang-format-14 || true)
if [ -z "$formatter" ]; then
  echo "format check: git-clang-format not found (Debian's clang-format package has it)" >&2
  exit 1
fi
out=$("$formatter" --diff --extensions cpp,h "$base" -- sys platform hardware machine tools tests bench asio settings coinst || true)
if [ -z "$out" ] || grep -q "^no modified files to format\|^clang-format did not modify any files" <<<"$out"; then
  echo "format check: changes since ${base:0:12} follow .clang-format"
  exit 0
fi
echo "$out"
echo "format check: the changes above do not follow .clang-format (tools/format-check.sh; fix with git clang-format $base)" >&2
exit 1
