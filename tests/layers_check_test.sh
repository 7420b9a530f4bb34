#!/usr/bin/env bash
# Runs layers_check.sh on small scratch trees, each a clean tree with one file added, and checks
# that it rejects exactly the includes that run upward.
set -euo pipefail
check=$(cd "$(dirname "$0")" && pwd)/layers_check.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A tree whose layers include only downward.
make_clean_tree() {
  local tree=$1
  mkdir -p "$tree/platform" "$tree/runtime" "$tree/batch" "$tree/tests"
  printf '#pragma once\n' >"$tree/platform/files.h"
  printf '#include "platform/files.h"\n#include <string>\n' >"$tree/platform/files.cpp"
  printf '#pragma once\n#include "platform/files.h"\n' >"$tree/runtime/channels.h"
  printf '#include "runtime/channels.h"\n#include "platform/files.h"\n' >"$tree/runtime/channels.cpp"
  printf '#pragma once\n#include "runtime/channels.h"\n' >"$tree/batch/batch.h"
  printf '#include "batch/batch.h"\n#include "platform/files.h"\n' >"$tree/batch/batch.cpp"
  # Tests may include any layer.
  printf '#include "batch/batch.h"\n' >"$tree/tests/batch_test.cpp"
}

# Each case: the file added to a clean tree, its text, and 1 when the check must reject it.
cases=(
  "platform/terminal.h|#include \"runtime/channels.h\"|1"
  "platform/terminal.cpp|#include \"batch/batch.h\"|1"
  "runtime/console.cpp|#include \"batch/batch.h\"|1"
  "runtime/console.h|  #  include   \"batch/batch.h\"  // spaced out|1"
  "platform/terminal.cpp|#include <runtime/channels.h>|1"
  "platform/terminal.cpp|#include \"../runtime/channels.h\"|1"
  "platform/deep/terminal.cpp|#include \"../../batch/batch.h\"|1"
  "platform/terminal.cpp|#include \"./../runtime/missing.h\"|1"
  "platform/terminal.cpp|#include \"files.h\"|0"
  "platform/terminal.cpp|#include \"platform/files.h\"|0"
  "platform/terminal.cpp|#include \"../platform/files.h\"|0"
  "platform/terminal.cpp|// #include \"runtime/channels.h\" is what this must not do|0"
  "platform/terminal.cpp|const char* name = \"runtime/channels.h\";|0"
  "runtime/console.cpp|#include \"platform/files.h\"|0"
  "runtime/console.cpp|#include \"channels.h\"|0"
  "batch/status.cpp|#include \"runtime/channels.h\"|0"
  "batch/status.cpp|#include \"platform/files.h\"|0"
)

failures=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r file text rejected <<<"$c"
  n=$((n + 1))
  tree=$scratch/tree$n
  make_clean_tree "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$text" >>"$tree/$file"
  status=0
  output=$(bash "$check" "$tree" 2>&1) || status=$?
  if [ "$rejected" = 1 ]; then
    if [ "$status" != 1 ] || ! grep -q "^$file:" <<<"$output"; then
      echo "FAIL: $file with '$text' should be rejected as $file:..., got status $status:"
      echo "$output"
      failures=$((failures + 1))
    fi
  elif [ "$status" != 0 ]; then
    echo "FAIL: $file with '$text' should pass, got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done

# Every upward include of a file is named, each with its line.
tree=$scratch/many
make_clean_tree "$tree"
printf '#include "platform/files.h"\n#include "runtime/channels.h"\n#include "batch/batch.h"\n' \
  >"$tree/platform/terminal.h"
output=$(bash "$check" "$tree" 2>&1) && status=0 || status=$?
expected="platform/terminal.h:2: includes runtime/channels.h, but platform/ may not include from runtime/
platform/terminal.h:3: includes batch/batch.h, but platform/ may not include from batch/
layers: 2 include(s) run upward (platform <- runtime <- batch)"
if [ "$status" != 1 ] || [ "$output" != "$expected" ]; then
  echo "FAIL: two upward includes should give status 1 and"$'\n'"$expected"$'\n'"got $status:"
  echo "$output"
  failures=$((failures + 1))
fi

# A tree without the layers' folders is a usage error, not a pass.
mkdir -p "$scratch/empty"
status=0
bash "$check" "$scratch/empty" >/dev/null 2>&1 || status=$?
if [ "$status" != 2 ]; then
  echo "FAIL: a tree without platform/ and runtime/ should give status 2, got $status"
  failures=$((failures + 1))
fi

if [ "$failures" -gt 0 ]; then
  echo "layers_check_test: $failures check(s) failed"
  exit 1
fi
echo "layers_check_test: all ${#cases[@]} trees and the two special cases as expected"
