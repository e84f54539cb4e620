#!/usr/bin/env bash
# Checks that every tracked C and C++ file of the tree is as clang-format (the one
# scripts/setup.sh installs) would write it, by the tree's .clang-format. Lists each file
# that is not, with the count of its lines that would change, and exits 1 when there is
# one. The whole tree is checked every time, whatever has changed, so the answer depends
# only on the commit. Generated tables (*.inc) are data, not code, and are left as written.
#
#   bash scripts/format-check.sh
#
# The reformat that makes it pass, over the same files (twice: clang-format 14 settles a
# macro with a trailing comment past the column limit only on its second pass):
#   for pass in 1 2; do git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 clang-format -i --style=file; done
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format-check: $format is missing (bash scripts/setup.sh installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check: no tracked C or C++ file (is this a git checkout?)" >&2
  exit 2
fi
bad=0
lines=0
for f in "${files[@]}"; do
  n=$("$format" --style=file "$f" | diff "$f" - | grep -c '^<' || true)
  if [ "$n" -gt 0 ]; then
    echo "$f: $n lines would change" >&2
    bad=$((bad + 1))
    lines=$((lines + n))
  fi
done
echo "format-check: $("$format" --version | head -1); ${#files[@]} files, $bad not formatted ($lines lines)" >&2
[ "$bad" -eq 0 ]
