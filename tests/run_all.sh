#!/usr/bin/env bash
# Builds and runs the whole test suite: a warnings-as-errors build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  cmake -S "$top" -B "$dir" -DVELNORAK_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

echo "== build and test: $top/build"
run_suite "$top/build"
echo "== build and test under sanitizers: $top/build-sanitize"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "$top/build-sanitize" -DVELNORAK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
# The Debian package, installed and removed again: only where that is ours to do.
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null; then
  echo "== Debian package: build, install, check, remove"
  bash "$top/tests/package_check.sh"
else
  echo "== Debian package check skipped: it needs root and dpkg"
fi
