#!/usr/bin/env bash
# Holds the README and the manual page to the program and to examples/recipes.sh:
#   - every recipe of the README (its "### Recipes") and of the manual (its EXAMPLES) is one that
#     examples/recipes.sh tries, line for line, with /mnt/cd standing for its scratch archive;
#   - the README's before/after example is examples/DIR3 and what velnorak makes of it;
#   - the README's picture of the screen has the rows the status display writes;
#   - the failure lines the README and the manual show are the ones the program writes.
#
#   bash tests/docs_check.sh VELNORAK SOURCE_DIR
set -euo pipefail
program=$(realpath "$1")
top=$(realpath "$2")
readme=$top/README.md
manual=$top/doc/velnorak.1.in
recipes=$top/examples/recipes.sh

scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The lines of a section of the README: from the heading line $1 to the next heading of its level
# or above.
readme_section() {
  awk -v heading="$1" '
    $0 == heading { on = 1; level = index(heading, " "); next }
    on && /^#+ / && index($0, " ") <= level { on = 0 }
    on' "$readme"
}
# The bodies of the fenced blocks of kind $1 (sh, text) in standard input, each followed by a
# line holding only the separator \x1e.
fenced_blocks() {
  awk -v kind="$1" '
    !on && $0 == "```" kind { on = 1; next }
    on && $0 == "```" { on = 0; print "\x1e"; next }
    on'
}
# The bodies of the .EX blocks of the manual's section $1, as they read (escapes undone).
manual_examples() {
  awk -v heading=".SH $1" '
    /^\.SH / { on = ($0 == heading); next }
    on && $0 == ".EX" { ex = 1; next }
    on && $0 == ".EE" { ex = 0; print "\x1e"; next }
    on && ex' "$manual" |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(ti/~/g' -e 's/\\%//g' -e 's/\\e/\\/g'
}
# A block as read from those: without the line ends around it.
trimmed_block() {
  local text=${1#$'\n'}
  printf '%s' "${text%$'\n'}"
}
# Standard input with every line's leading and trailing blanks taken away.
stripped() { sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//'; }

# Recipes: each block, with /mnt/cd made the script's archive, must be consecutive lines of the
# script.
script=$'\n'$(stripped <"$recipes")$'\n'
check_recipes() {
  local where=$1 block found=0
  while IFS= read -r -d $'\x1e' block; do
    block=$(trimmed_block "$block")
    [ -n "${block//[[:space:]]/}" ] || continue
    found=$((found + 1))
    local as_tried
    as_tried=$(printf '%s\n' "$block" | sed 's|/mnt/cd|"$archive"|g' | stripped)
    if [[ $script == *$'\n'"$as_tried"$'\n'* ]]; then
      ok "$where: recipe '$(head -n 1 <<<"$block")' is tried by examples/recipes.sh"
    else
      fail "$where: recipe not tried by examples/recipes.sh as it stands:"$'\n'"$block"
    fi
  done
  [ "$found" -gt 0 ] || fail "$where: no recipe found"
}
check_recipes "README" < <(readme_section "### Recipes" | fenced_blocks sh)
check_recipes "manual EXAMPLES" < <(manual_examples EXAMPLES)

# The README's before/after example: the first two text blocks.
examples=$scratch/examples
cp -r "$top/examples" "$examples"
status=0
(cd "$examples" && "$program" >"$scratch/status.txt") || status=$?
[ "$status" -eq 0 ] || fail "the run on examples/ ended with $status"
mapfile -d $'\x1e' -t text_blocks < <(fenced_blocks text <"$readme")
[ "$(trimmed_block "${text_blocks[0]:-}")" = "$(tr -d '\r' <"$examples/DIR3")" ] && ok "README: the listing is examples/DIR3" ||
  fail "README: the first example is not examples/DIR3"
[ "$(trimmed_block "${text_blocks[1]:-}")" = "$(tr -d '\r' <"$examples/DIR3.TXT")" ] &&
  ok "README: the converted example is velnorak's DIR3.TXT" ||
  fail "README: the second example is not velnorak's DIR3.TXT"

# The README's screen: rows of 80 columns between bars; rows 1, 2 and 4 are what the display
# writes for DIR1 (the plain route gives the same text as lines), the rows between them blank.
mapfile -t rows < <(readme_section "## The status display" | fenced_blocks text | sed -n 's/^|\(.*\)|$/\1/p')
wide=1
for row in "${rows[@]}"; do [ "${#row}" -eq 80 ] || wide=0; done
[ "${#rows[@]}" -ge 6 ] && [ "$wide" -eq 1 ] && ok "README: the screen is 80 columns wide" ||
  fail "README: the screen's rows are not 80 columns wide between bars (${#rows[@]} rows)"
trimmed() { printf '%s' "$1" | sed 's/[[:space:]]*$//'; }
mapfile -t shown < <(tr -d '\r' <"$scratch/status.txt" | sed 's/[[:space:]]*$//')
progress=$(printf '%s\n' "${shown[@]}" | sed -n '3,/^Processing:/p' | grep '^Processing Record' || true)
[ "$(trimmed "${rows[0]:-}")" = "${shown[0]}" ] && [ "$(trimmed "${rows[1]:-}")" = "${shown[1]}" ] &&
  ok "README: rows 1 and 2 are the display's" || fail "README: rows 1 and 2 are not '${shown[0]}' and '${shown[1]}'"
grep -qxF -- "$(trimmed "${rows[3]:-}")" <<<"$progress" && ok "README: row 4 is one of DIR1's progress lines" ||
  fail "README: row 4 '$(trimmed "${rows[3]:-}")' is no progress line of DIR1"
[ -z "$(trimmed "${rows[2]:-}${rows[4]:-}${rows[5]:-}")" ] && ok "README: rows 3, 5 and 6 are blank" ||
  fail "README: rows 3, 5 and 6 are not blank"

# The README's line for a catalogue that fails in the tree recipe is the one recipes.sh checks.
line=$(sed -n "s/^line='\(.*\)'$/\1/p" "$recipes")
if [ -n "$line" ] && grep -qF -- "\`$line\`" "$readme"; then
  ok "README: the failing catalogue's line is the one tried"
else
  fail "README: the failing catalogue's line is not '$line'"
fi

# The failure line of the README's exit statuses: an output file that may not be written.
denied=$scratch/denied
mkdir "$denied"
cp "$top/examples/DIR1" "$denied/DIR1"
: >"$denied/DIR1.TXT"
chmod a-w "$denied/DIR1.TXT" "$denied"
chmod a+rx "$scratch" "$denied"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
status=0
(cd "$denied" && "${as_user[@]}" "$program" >/dev/null 2>"$scratch/denied.err") || status=$?
said=$(grep -o 'velnorak: converting DIR1\. into DIR1\.TXT: Path/File[^`]*' "$readme" | head -n 1)
[ "$status" -eq 1 ] && [ -n "$said" ] && [ "$(cat "$scratch/denied.err")" = "$said" ] &&
  ok "README: the failure line is the one the program writes" ||
  fail "README: the failure line '$said' is not the program's '$(cat "$scratch/denied.err")' (status $status)"

# The manual's lines for --join: run as it shows them, with short.bbs of three lines and no
# missing.bbs.
mapfile -d $'\x1e' -t join_blocks < <(manual_examples "JOINING A LISTING")
session=$(trimmed_block "${join_blocks[0]:-}")
command=$(head -n 1 <<<"$session")
joined=$scratch/joined
mkdir "$joined"
cp "$top/examples/DIR1" "$joined/FILES.BBS"
printf 'one\r\ntwo\r\nthree\r\n' >"$joined/short.bbs"
if [[ $command == '$ velnorak '* ]]; then
  status=0
  (cd "$joined" && PATH=$(dirname "$program"):$PATH sh -c "${command#\$ }" 2>"$scratch/joined.err") || status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$scratch/joined.err")" = "$(tail -n +2 <<<"$session")" ] &&
    ok "manual: the --join example's lines are the program's" ||
    fail "manual: the --join example gives status $status and '$(cat "$scratch/joined.err")'"
  cmp -s "$joined/all.txt" "$examples/DIR1.TXT" && ok "manual: all.txt is FILES.BBS converted" ||
    fail "manual: all.txt is not FILES.BBS converted alone"
else
  fail "manual: the first example of JOINING A LISTING is no '\$ velnorak ...' session"
fi

if [ "$failures" -gt 0 ]; then
  echo "docs_check: $failures checks failed" >&2
  exit 1
fi
echo "docs_check: the README and the manual show what the program does"
