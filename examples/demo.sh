#!/usr/bin/env bash
# Builds velnorak, converts a copy of the example listings in build/demo and shows the result.
# build/demo is made anew on every run and left for a look afterwards; nothing else is written
# outside build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
demo=$build/demo
log=$build/demo-build.log

step() { echo "== $*"; }
# Runs a build step with its output in the log, which is shown when the step fails.
quiet() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "== failed: $* (output above, also in $log)" >&2
    exit 1
  fi
}

step "configuring the build in $build (cmake, Release)"
mkdir -p "$build"
quiet cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release
step "building velnorak (cmake --build)"
quiet cmake --build "$build" -j "${VELNORAK_JOBS:-$(nproc)}" --target velnorak
step "copying the listings of examples/ into $demo"
rm -rf "$demo"
mkdir -p "$demo"
cp "$top"/examples/DIR[0-9]* "$demo"/
step "running velnorak in $demo (its status text goes to status.txt there)"
status=0
(cd "$demo" && "$build/velnorak" >status.txt) || status=$?
step "velnorak ended with exit status $status; its status text:"
tr -d '\r' <"$demo/status.txt"
for f in "$demo"/DIR*.TXT; do
  step "$(basename "$f"), converted from examples/$(basename "$f" .TXT):"
  tr -d '\r' <"$f"
done
step "done: the listings and their conversions stay in $demo"
exit "$status"
