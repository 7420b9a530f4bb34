#!/usr/bin/env bash
# Builds velnorak, converts a scratch copy of the example listings and shows the result.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target velnorak >/dev/null
scratch=$(mktemp -d /tmp/velnorak-demo.XXXXXX)
cp "$top"/examples/DIR[0-9]* "$scratch"/
cd "$scratch"
status=0
"$top/build/velnorak" || status=$?
echo
echo "== exit status $status; converted in $scratch:"
for f in DIR*.TXT; do
  echo "== $f"
  cat "$f"
done
