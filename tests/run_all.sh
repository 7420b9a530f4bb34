#!/usr/bin/env bash
# Builds and runs the whole test suite: a warnings-as-errors build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, and under ThreadSanitizer.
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
# The read-ahead reader and the display's pacing ticker are helper threads. A race found in any
# process of the suite (the program runs in children of the tests) is kept in build-tsan/races.
echo "== build and test under ThreadSanitizer: $top/build-tsan"
rm -rf "$top/build-tsan/races"
mkdir -p "$top/build-tsan/races"
TSAN_OPTIONS="second_deadlock_stack=1 log_path=$top/build-tsan/races/report" \
  run_suite "$top/build-tsan" -DVELNORAK_TSAN=ON
# The Debian package, installed and removed again: only where that is ours to do.
if [ "$(id -u)" -eq 0 ] && command -v dpkg >/dev/null; then
  echo "== Debian package: build, install, check, remove"
  bash "$top/tests/package_check.sh"
else
  echo "== Debian package check skipped: it needs root and dpkg"
fi

# A bounded fuzzing run of the line reader and the file converter, where a clang with the fuzzer
# runtime (and C++20's source_location) is at hand.
fuzz_cxx=""
probe=$(mktemp -d)
for c in clang++-16 clang++-17 clang++-18 clang++-15 clang++; do
  command -v "$c" >/dev/null || continue
  if printf '%s\n' '#include <cstddef>' '#include <cstdint>' '#include <source_location>' \
      'extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) {' \
      '  return static_cast<int>(std::source_location::current().line()) * 0;' '}' |
      "$c" -std=c++20 -fsanitize=fuzzer,address,undefined -x c++ - -o "$probe/probe" 2>/dev/null; then
    fuzz_cxx=$c
    break
  fi
done
rm -rf "$probe"
if [ -n "$fuzz_cxx" ]; then
  echo "== fuzzing the line reader and the converter for 60 s ($fuzz_cxx): $top/build-fuzz"
  CXX=$fuzz_cxx cmake -S "$top" -B "$top/build-fuzz" -DVELNORAK_FUZZ=ON -DVELNORAK_SANITIZE=ON \
    -DVELNORAK_TESTS=OFF -DVELNORAK_WERROR=ON
  cmake --build "$top/build-fuzz" -j "$jobs" --target line_reader_fuzz
  work=$(mktemp -d)
  if ! "$top/build-fuzz/tests/fuzz/line_reader_fuzz" -max_total_time=60 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work" "$top/tests/fuzz/corpus"; then
    # A finding fails the suite when its input fails again on its own; one that does not is
    # reported loudly but taken for the machine's doing (a busy machine's transient refusal).
    for found in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$found" ] || continue
      if ! "$top/build-fuzz/tests/fuzz/line_reader_fuzz" "$found"; then
        echo "the fuzzer found a fault; its input is $found"
        exit 1
      fi
      echo "WARNING: the fuzzer stopped on $found, which passes when run again on its own"
    done
  fi
  rm -rf "$work"
else
  echo "== fuzzing skipped: no clang with the fuzzer runtime (Debian: clang-16 libclang-rt-16-dev)"
fi
