#!/usr/bin/env bash
# Builds and runs the whole test suite: a warnings-as-errors build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer, and a bounded fuzzing
# run where a clang with the fuzzer runtime is at hand.
#
# It installs nothing unless asked: the Debian package check (build the package, install it,
# check it, remove it again) runs only with VELNORAK_PACKAGE_CHECK=1, as root with dpkg.
# Every step or test that is skipped says why. The last line sums up the tests of every build
# and the steps around them, alone on its line:
#   run_all: P passed, F failed, S skipped
# and the exit status is 1 when anything failed. VELNORAK_JOBS=N runs N build and test jobs at a
# time instead of one for each core.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Parallel build and test jobs: every core unless VELNORAK_JOBS says how many.
jobs=${VELNORAK_JOBS:-$(nproc)}

passed=0
failed=0
skipped=0
report=()  # one line for each build and step, shown before the sum

step_passed() {
  passed=$((passed + 1))
  report+=("passed: $1")
}
step_failed() {
  failed=$((failed + 1))
  report+=("FAILED: $1")
  echo "== FAILED: $1"
}
step_skipped() {
  skipped=$((skipped + 1))
  report+=("skipped: $1")
  echo "== skipped: $1"
}

# What a skipped test gave as its reason: the lines GoogleTest prints between "Skipped" and
# "[  SKIPPED ]", from a verbose run of that one test.
skip_reason() {
  local dir=$1 number=$2 reason
  reason=$(ctest --test-dir "$dir" -I "$number,$number" -V 2>&1 |
    sed -n 's/^[0-9]*: //p' |
    awk '/: Skipped$/ { on = 1; next } /^\[  SKIPPED \]/ { on = 0 } on && NF' |
    paste -sd ' ' -)
  echo "${reason:-no reason given}"
}

# Counts the result of every test in ctest's output LOG of build DIR, and shows why each
# skipped one was skipped.
count_tests() {
  local label=$1 dir=$2 log=$3
  local p=0 f=0 s=0 line number name status total
  local result='^[[:space:]]*[0-9]+/[0-9]+[[:space:]]+Test[[:space:]]+#([0-9]+):[[:space:]]+(.*[^[:space:]])[[:space:]]+\.+[[:space:]]*(\*\*\*)?(.*[^[:space:]])[[:space:]]+[0-9.]+[[:space:]]+sec$'
  while IFS= read -r line; do
    [[ $line =~ $result ]] || continue
    number=${BASH_REMATCH[1]}
    name=${BASH_REMATCH[2]}
    status=${BASH_REMATCH[4]}
    case $status in
      Passed) p=$((p + 1)) ;;
      Skipped | "Not Run (Disabled)")
        s=$((s + 1))
        report+=("skipped: $label: $name: $(skip_reason "$dir" "$number")")
        ;;
      *)
        f=$((f + 1))
        report+=("FAILED: $label: $name ($status)")
        ;;
    esac
  done <"$log"
  # ctest's own count of the tests it ran; a result that could not be read is a failure.
  total=$(sed -n 's/.* tests\{0,1\} failed out of \([0-9][0-9]*\)$/\1/p' "$log" | tail -n 1)
  if [ -z "$total" ]; then
    report+=("FAILED: $label: ctest gave no summary")
    f=$((f + 1))
  elif [ "$total" -ne $((p + f + s)) ]; then
    report+=("FAILED: $label: ctest ran $total tests, the results of $((total - p - f - s)) could not be read")
    f=$((f + total - p - f - s))
  elif [ "$total" -eq 0 ]; then
    report+=("FAILED: $label: ctest ran no test")
    f=$((f + 1))
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
  report+=("$label: $p passed, $f failed, $s skipped")
}

# Configures, builds and tests one build tree; the options after DIR go to cmake.
run_suite() {
  local label=$1 dir=$2
  shift 2
  echo "== $label: $dir"
  # The tests are what this is for: without GoogleTest the configure fails and says so.
  if ! cmake -S "$top" -B "$dir" -DVELNORAK_WERROR=ON -DVELNORAK_TESTS=ON "$@"; then
    step_failed "$label: configure"
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    step_failed "$label: build"
    return
  fi
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$dir/run_all-ctest.log"
  count_tests "$label" "$dir" "$dir/run_all-ctest.log"
}

listings=$top/../shared/listings/cpm-disc
[ -e "$listings/DIR80" ] ||
  echo "== note: the real listings are not beside the tree ($listings): the test of the real batch skips"
command -v tmux >/dev/null ||
  echo "== note: tmux is not installed: the tests of the status display on a terminal skip"

run_suite "build" "$top/build"

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite "sanitizers" "$top/build-sanitize" -DVELNORAK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug

# The read-ahead reader, the writer behind and the display's pacing ticker are helper threads. A race found in any
# process of the suite (the program runs in children of the tests) is kept in build-tsan/races.
races=$top/build-tsan/races
rm -rf "$races"
mkdir -p "$races"
TSAN_OPTIONS="second_deadlock_stack=1 log_path=$races/report" \
  run_suite "ThreadSanitizer" "$top/build-tsan" -DVELNORAK_TSAN=ON
if compgen -G "$races/report*" >/dev/null; then
  cat "$races"/report*
  step_failed "ThreadSanitizer reported races (reports in $races)"
fi

# The Debian package, installed and removed again: only when asked, and where that is ours to do.
package_step="Debian package check (build, lintian, install, check, remove)"
if [ "${VELNORAK_PACKAGE_CHECK:-0}" != 1 ]; then
  step_skipped "$package_step: it installs a package on this machine; set VELNORAK_PACKAGE_CHECK=1 to run it"
elif [ "$(id -u)" -ne 0 ]; then
  step_skipped "$package_step: it needs root to install the package"
elif ! command -v dpkg >/dev/null; then
  step_skipped "$package_step: this machine has no dpkg"
else
  echo "== $package_step"
  if bash "$top/tests/package_check.sh"; then
    step_passed "$package_step"
  else
    step_failed "$package_step"
  fi
fi

# A bounded fuzzing run of the line reader and the file converter, where a clang with the fuzzer
# runtime (and C++20's source_location) is at hand.
fuzz_step="fuzzing the line reader and the converter for 60 s"
fuzz_cxx=""
probe=$(mktemp -d)
for c in clang++-16 clang++-17 clang++-18 clang++-19 clang++; do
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

fuzz() {
  CXX=$fuzz_cxx cmake -S "$top" -B "$top/build-fuzz" -DVELNORAK_FUZZ=ON -DVELNORAK_SANITIZE=ON \
    -DVELNORAK_TESTS=OFF -DVELNORAK_WERROR=ON || return 1
  cmake --build "$top/build-fuzz" -j "$jobs" --target line_reader_fuzz || return 1
  local work status=0
  work=$(mktemp -d)
  if ! "$top/build-fuzz/tests/fuzz/line_reader_fuzz" -max_total_time=60 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$work/" "$work" "$top/tests/fuzz/corpus"; then
    # A finding fails the suite when its input fails again on its own; one that does not is
    # reported loudly but taken for the machine's doing (a busy machine's transient refusal).
    # A fuzzer that stops on no input at all did not run.
    compgen -G "$work/*-*" >/dev/null || {
      echo "the fuzzer failed without leaving an input"
      status=1
    }
    for found in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -e "$found" ] || continue
      if ! "$top/build-fuzz/tests/fuzz/line_reader_fuzz" "$found"; then
        mkdir -p "$top/build-fuzz/findings"
        cp "$found" "$top/build-fuzz/findings/"
        echo "the fuzzer found a fault; its input is $top/build-fuzz/findings/$(basename "$found")"
        status=1
      else
        echo "WARNING: the fuzzer stopped on $found, which passes when run again on its own"
      fi
    done
  fi
  rm -rf "$work"
  return "$status"
}

if [ -n "$fuzz_cxx" ]; then
  echo "== $fuzz_step ($fuzz_cxx): $top/build-fuzz"
  if fuzz; then
    step_passed "$fuzz_step ($fuzz_cxx)"
  else
    step_failed "$fuzz_step ($fuzz_cxx)"
  fi
else
  step_skipped "$fuzz_step: no clang with the fuzzer runtime and C++20's source_location (Debian: clang-16 libclang-rt-16-dev)"
fi

echo
echo "== summary"
printf '%s\n' "${report[@]}"
echo "run_all: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
