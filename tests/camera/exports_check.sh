#!/bin/bash
# The camera library's dynamic symbol table holds exactly the names of its version script:
# its C interface, no hook for tests and no virtual camera.
# Usage: exports_check.sh <libLenslink.so> <Lenslink.map>
set -euo pipefail
lib="$1"
map="$2"
expected=$(grep -oE '^[[:space:]]*[A-Za-z_][A-Za-z0-9_]*;' "$map" | tr -d ' ;' | sort)
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "$lib exports other names than $map lists:" >&2
  diff <(echo "$expected") <(echo "$actual") | c++filt >&2 || true
  exit 1
fi
echo "$lib exports its $(echo "$actual" | wc -l) interface names only"
