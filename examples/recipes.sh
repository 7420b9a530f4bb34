#!/usr/bin/env bash
# Tries the recipes of the README and the manual page against a velnorak: each one as it stands
# there, on scratch paths ("$archive" for /mnt/cd, a scratch HOME for ~), on a small read-only
# archive tree made from the listings of examples/, and checks what it gives.
#
#   bash examples/recipes.sh [VELNORAK]      (default: build/velnorak)
#
# It needs zip, unzip and iconv (Debian: zip unzip libc-bin). It writes only in a scratch
# directory, which it removes, and exits with 1 when a recipe does not do what the page says.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/velnorak}")
[ -x "$program" ] || {
  echo "recipes: no velnorak at $program (build it first, or give its path)" >&2
  exit 1
}
for tool in zip unzip iconv; do
  command -v "$tool" >/dev/null || {
    echo "recipes: $tool is not installed (Debian: apt-get install zip unzip libc-bin)" >&2
    exit 1
  }
done

scratch=$(mktemp -d)
trap 'chmod -R u+w "$scratch"; rm -rf "$scratch"' EXIT
# The recipes call velnorak by name.
mkdir "$scratch/bin"
ln -s "$program" "$scratch/bin/velnorak"
export PATH=$scratch/bin:$PATH
export HOME=$scratch/home
mkdir "$HOME"
# The recipes are for a UTF-8 terminal.
if locale -a 2>/dev/null | grep -qix 'C.utf-\?8'; then export LC_ALL=C.UTF-8; fi

failures=0
ok() { echo "ok: $*"; }
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
# Passes when files $2 and $3 are the same bytes; says what differs otherwise.
same() {
  if cmp -s "$2" "$3"; then
    ok "$1"
  else
    fail "$1: $2 differs from $3"
    diff <(od -c "$2") <(od -c "$3") | head -n 20 >&2 || true
  fi
}

# The archive: catalogues in nested directories under the names they have on real discs, one
# with Unix line ends, one with a CP437 letter (81h, u with diaeresis), a blank in a directory
# name, and a file that is no catalogue. Then it is made read-only.
archive=$scratch/cd
mkdir -p "$archive/AREA1" "$archive/AREA2/GAMES" "$archive/CD 2/Docs"
cp "$top/examples/DIR1" "$archive/AREA1/FILES.BBS"
sed 's/M\. Alder/M. M\x81ller/' "$top/examples/DIR2" >"$archive/AREA2/GAMES/files.bbs"
tr -d '\r' <"$top/examples/DIR3" >"$archive/CD 2/Docs/Files.Bbs"
printf 'Not a catalogue.\r\n' >"$archive/AREA1/README.TXT"
chmod -R a-w "$archive"
catalogues=("AREA1/FILES.BBS" "AREA2/GAMES/files.bbs" "CD 2/Docs/Files.Bbs")
# What the archive holds, to show that no recipe wrote into it (root may write there anyway).
archive_state() { (cd "$archive" && find . -printf '%y %m %s %p\n' | sort && find . -type f -exec cat {} +) | md5sum; }
archive_before=$(archive_state)

# What a conversion of each catalogue must be: the directory run's DIRn.TXT, with its lines
# ended by LF alone where the listing has no CR (its own line ends). expected[i] is the one of
# catalogues[i].
expected=()
for i in "${!catalogues[@]}"; do
  listing=$archive/${catalogues[$i]}
  dir=$scratch/expected/$i
  mkdir -p "$dir"
  cp "$listing" "$dir/DIR1"
  (cd "$dir" && velnorak >/dev/null) || {
    echo "recipes: velnorak fails on ${catalogues[$i]} in a directory run" >&2
    exit 1
  }
  if grep -q $'\r' "$listing"; then
    cp "$dir/DIR1.TXT" "$dir/joined"
  else
    tr -d '\r' <"$dir/DIR1.TXT" >"$dir/joined"
  fi
  expected+=("$dir/joined")
done

# Recipe: a read-only archive tree converted into a tree of its own, four at a time.
run_tree_recipe() {
  (
    cd "$scratch"
    cd "$archive" && find . -iname files.bbs -print0 |
      xargs -0 -r -P 4 -n 1 sh -c 'out=$1/${2%.*}.txt; mkdir -p "${out%/*}" &&
        velnorak --join "$2" > "$out"' sh ~/catalogues
  )
}
status=0
run_tree_recipe 2>"$scratch/tree.err" || status=$?
[ "$status" -eq 0 ] && [ ! -s "$scratch/tree.err" ] && ok "tree: exit status 0, nothing on standard error" ||
  fail "tree: exit status $status, standard error: $(cat "$scratch/tree.err")"
made=$(cd "$HOME/catalogues" 2>/dev/null && find . -type f | sort || true)
wanted=$(for c in "${catalogues[@]}"; do echo "./${c%.*}.txt"; done | sort)
[ "$made" = "$wanted" ] && ok "tree: one output for each catalogue, nothing else" ||
  fail "tree: made $(echo $made), not $(echo $wanted)"
for i in "${!catalogues[@]}"; do
  c=${catalogues[$i]}
  [ -e "$HOME/catalogues/${c%.*}.txt" ] && same "tree: $c" "$HOME/catalogues/${c%.*}.txt" "${expected[$i]}"
done

# The same recipe on a tree with a catalogue too short to convert: xargs says 123, the line on
# standard error names the catalogue, and the others are converted all the same.
chmod -R u+w "$archive"
mkdir "$archive/BROKEN"
printf 'only\r\nthree\r\nlines\r\n' >"$archive/BROKEN/FILES.BBS"
chmod -R a-w "$archive"
rm -rf "$HOME/catalogues"
status=0
run_tree_recipe 2>"$scratch/tree.err" || status=$?
[ "$status" -eq 123 ] && ok "tree with a broken catalogue: xargs exits with 123" ||
  fail "tree with a broken catalogue: exit status $status, not 123"
line='velnorak: ./BROKEN/FILES.BBS: Input past end of file (error 62)'
[ "$(cat "$scratch/tree.err")" = "$line" ] && ok "tree with a broken catalogue: the line names it" ||
  fail "tree with a broken catalogue: standard error is '$(cat "$scratch/tree.err")', not '$line'"
[ -e "$HOME/catalogues/BROKEN/FILES.txt" ] && [ ! -s "$HOME/catalogues/BROKEN/FILES.txt" ] &&
  ok "tree with a broken catalogue: its output is empty" ||
  fail "tree with a broken catalogue: its output is missing or not empty"
same "tree with a broken catalogue: AREA1/FILES.BBS still converted" \
  "$HOME/catalogues/AREA1/FILES.txt" "${expected[0]}"
chmod -R u+w "$archive"
rm -rf "$archive/BROKEN"
chmod -R a-w "$archive"

# Recipe: a catalogue straight from a zip.
mkdir "$scratch/zipped" "$scratch/zipping"
cp "$top/examples/DIR1" "$scratch/zipping/FILES.BBS"
(cd "$scratch/zipping" && zip -q -X "$scratch/zipped/area1.zip" FILES.BBS)
(
  cd "$scratch/zipped"
  unzip -p area1.zip FILES.BBS | velnorak --join > area1.txt
) && ok "zip: the pipeline ends with 0" || fail "zip: the pipeline failed"
same "zip: area1.txt" "$scratch/zipped/area1.txt" "${expected[0]}"

# Recipe: the joined lines made readable on a UTF-8 terminal.
(
  cd "$scratch"
  velnorak --join "$archive"/AREA2/GAMES/files.bbs | iconv -f CP437 -t UTF-8
) >"$scratch/utf8.txt" && ok "iconv: the pipeline ends with 0" || fail "iconv: the pipeline failed"
iconv -f CP437 -t UTF-8 <"${expected[1]}" >"$scratch/utf8.expected"
same "iconv: the whole catalogue" "$scratch/utf8.txt" "$scratch/utf8.expected"
grep -qF $'Sysop: M. M\xc3\xbcller' "$scratch/utf8.txt" && ok "iconv: 81h comes out as UTF-8 u with diaeresis" ||
  fail "iconv: no 'M. Müller' in UTF-8 in the output"

# Recipe: one search over the whole archive, in the terminal's character set (grep takes text
# that is not UTF-8 for binary data in a UTF-8 locale). The words sit on two lines of their
# catalogue, so only the joined record holds them.
(
  cd "$scratch"
  find "$archive" -iname files.bbs -exec velnorak --join {} + |
    iconv -f CP437 -t UTF-8 | grep -i 'rolling rocks'
) >"$scratch/found.txt" && ok "search: grep finds the words" || fail "search: grep found nothing"
grep -i 'rolling rocks' "$scratch/utf8.expected" >"$scratch/found.expected" || true
[ "$(wc -l <"$scratch/found.expected")" -eq 1 ] || fail "search: the converted catalogue has not one such record"
same "search: the line found is the joined record" "$scratch/found.txt" "$scratch/found.expected"
if find "$archive" -iname files.bbs -exec cat {} + | iconv -f CP437 -t UTF-8 | grep -qi 'rolling rocks'; then
  fail "search: the words are on one line of a catalogue already, the recipe shows nothing"
fi

[ "$(archive_state)" = "$archive_before" ] && ok "the archive is as it was" ||
  fail "a recipe changed the archive"

if [ "$failures" -gt 0 ]; then
  echo "recipes: $failures checks failed" >&2
  exit 1
fi
echo "recipes: every recipe does what the page says"
