#!/usr/bin/env bash
# Checks that the source tree at TOP keeps its layers: platform/ includes nothing from runtime/
# or batch/, and runtime/ nothing from batch/. Every include of a file under platform/ or
# runtime/ is resolved the way the compiler would (beside the including file first, then from
# the top of the tree) and the layer of the file it names is looked at.
#   usage: layers_check.sh TOP
# Prints one line for each include that runs upward and exits 1 when there is any.
set -euo pipefail
[ $# -eq 1 ] && [ -d "$1" ] || {
  echo "usage: layers_check.sh TOP" >&2
  exit 2
}
top=$(cd "$1" && pwd)

# The layers each layer may not include from.
declare -A above=([platform]="runtime batch" [runtime]="batch")

# The layer of a path relative to the top ("" when it is in none).
layer_of() {
  local first=${1%%/*}
  case $first in platform | runtime | batch) echo "$first" ;; *) echo "" ;; esac
}

# Collapses "a/./b" and "a/x/../b" in a relative path; a path that leaves the top keeps a
# leading "../" and so belongs to no layer.
normalise() {
  local -a parts=() out=()
  local part
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      "" | .) ;;
      ..) if [ ${#out[@]} -gt 0 ] && [ "${out[-1]}" != .. ]; then unset 'out[-1]'; else out+=(..); fi ;;
      *) out+=("$part") ;;
    esac
  done
  local IFS=/
  echo "${out[*]}"
}

# An include line, with the kind of quote and the name between.
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'

found=0
checked=0
for layer in platform runtime; do
  [ -d "$top/$layer" ] || continue
  while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    rel=${file#"$top"/}
    dir=$(dirname "$rel")
    number=0
    while IFS= read -r line || [ -n "$line" ]; do
      number=$((number + 1))
      [[ $line =~ $include_line ]] || continue
      kind=${BASH_REMATCH[1]}
      name=${BASH_REMATCH[2]}
      # A quoted include is looked for beside the including file before the include path; one
      # that begins with ./ or ../ can only mean a path from there.
      if [ "$kind" = '"' ] && { [[ $name == ./* || $name == ../* ]] || [ -e "$top/$dir/$name" ]; }; then
        target=$(normalise "$dir/$name")
      else
        target=$(normalise "$name")
      fi
      to=$(layer_of "$target")
      [ -n "$to" ] || continue
      for banned in ${above[$layer]}; do
        if [ "$to" = "$banned" ]; then
          echo "$rel:$number: includes $target, but $layer/ may not include from $to/"
          found=$((found + 1))
        fi
      done
    done <"$file"
  done < <(find "$top/$layer" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' \
    -o -name '*.inc' \) -print0 | sort -z)
done

if [ "$found" -gt 0 ]; then
  echo "layers: $found include(s) run upward (platform <- runtime <- batch)"
  exit 1
fi
[ "$checked" -gt 0 ] || {
  echo "layers: no source files under $top/platform or $top/runtime" >&2
  exit 2
}
echo "layers: $checked files of platform/ and runtime/ include nothing from a layer above"
