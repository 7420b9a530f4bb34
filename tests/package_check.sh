#!/usr/bin/env bash
# Builds the Debian package in a scratch build directory, checks it with lintian, installs it with
# dpkg, checks the installed program and manual page against the build tree's, and removes the
# package again. It changes the system (the package is installed for the length of the check), so
# it needs root, and tests/run_all.sh runs it only when asked (VELNORAK_PACKAGE_CHECK=1).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "package check: FAILED: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root: it installs a package"
for tool in dpkg dpkg-deb cpack man groff flock lintian gzip; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done

# The package is installed system-wide: one check at a time on this machine.
exec 9>/tmp/velnorak-package-check.lock
flock -w 600 9 || fail "another package check still holds /tmp/velnorak-package-check.lock"

if dpkg-query -W -f='${db:Status-Status}' velnorak 2>/dev/null | grep -qx installed; then
  fail "a velnorak package is installed already; this check would replace and remove it" \
    "(remove it with: dpkg -r velnorak)"
fi

scratch=$(mktemp -d /tmp/velnorak-package.XXXXXX)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    dpkg -r velnorak >/dev/null || echo "package check: dpkg -r velnorak failed" >&2
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "-- building the package in $scratch/build"
build=$scratch/build
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELNORAK_TESTS=OFF -DVELNORAK_WERROR=ON \
  >"$scratch/configure.log" || { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$build" -j "${VELNORAK_JOBS:-$(nproc)}" --target velnorak velnorak_docs \
  >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "build"; }
(cd "$build" && cpack -G DEB) >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
maintainer=$(sed -n 's/^VELNORAK_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
[ -n "$maintainer" ] || fail "no maintainer in $build/CMakeCache.txt"
# The package of version 1.0.0 is 1.0.0-N, the Nth packaging of it.
debs=("$build"/velnorak_"$version"-*_"$(dpkg --print-architecture)".deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] ||
  fail "cpack made no single velnorak_$version-N package: ${debs[*]}"
deb=${debs[0]}
debian_version=$(dpkg-deb -f "$deb" Version)
[[ $debian_version =~ ^${version//./\\.}-[0-9]+$ ]] ||
  fail "the package's version is '$debian_version', not $version with a revision"
built=$build/velnorak

echo "-- checking $(basename "$deb")"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }')
expected=$'./usr/bin/velnorak\n./usr/share/doc/velnorak/changelog.Debian.gz
./usr/share/doc/velnorak/copyright\n./usr/share/man/man1/velnorak.1.gz'
[ "$files" = "$expected" ] ||
  fail "the package should hold the program, its manual page, copyright and changelog; it holds:" \
    $'\n'"$files"
for field in "Package=velnorak" "Version=$debian_version" "Section=utils" \
  "Maintainer=$maintainer"; do
  got=$(dpkg-deb -f "$deb" "${field%%=*}")
  [ "$got" = "${field#*=}" ] || fail "${field%%=*} is '$got', not '${field#*=}'"
done
[ -n "$(dpkg-deb -f "$deb" Depends)" ] || fail "the package declares no dependencies"
# The package's changelog is of this package.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/velnorak/changelog.Debian.gz | gzip -dc |
  head -n 1 | grep -q "^velnorak ($debian_version) " ||
  fail "changelog.Debian.gz does not begin with the entry of velnorak $debian_version"

echo "-- lintian"
# Any error fails the check; the warnings and notes left are shown.
lintian --fail-on error --display-info "$deb" >"$scratch/lintian.log" 2>&1 ||
  { cat "$scratch/lintian.log"; fail "lintian finds errors in $(basename "$deb")"; }
grep -v '^running with root privileges' "$scratch/lintian.log" || true

echo "-- installing with dpkg -i"
installed=1
# Included even where the system's dpkg configuration leaves manual pages out.
dpkg -i --path-include='/usr/share/man/man1/velnorak.1.gz' --path-include='/usr/share/doc/velnorak/*' \
  "$deb" >"$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; fail "dpkg -i"; }
program=/usr/bin/velnorak
page=/usr/share/man/man1/velnorak.1.gz
[ -x "$program" ] || fail "$program not installed"
[ -f "$page" ] || fail "$page not installed"
[ -f /usr/share/doc/velnorak/copyright ] || fail "/usr/share/doc/velnorak/copyright not installed"

echo "-- velnorak --help, --version and a usage error"
help=$("$program" --help) || fail "--help exits with $?"
[ "$help" = "$("$built" --help)" ] || fail "--help differs from the build tree's"
grep -q 'velnorak(1)' <<<"$help" || fail "--help does not point to the manual page"
[ "$("$program" --version)" = "velnorak $version" ] || fail "--version: $("$program" --version)"
status=0
"$program" --no-such-option >/dev/null 2>"$scratch/usage.err" || status=$?
[ "$status" = 2 ] || fail "an unknown argument exits with $status, not 2"
[ "$(wc -l <"$scratch/usage.err")" = 1 ] || fail "the usage message is not one line"

echo "-- the manual page"
cmp -s <(gzip -dc "$page") "$build/doc/velnorak.1" || fail "$page is not the build tree's page"
warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1) || fail "groff failed on $page"
[ -z "$warnings" ] || fail "groff warns:"$'\n'"$warnings"
export MANPAGER=cat MANWIDTH=80
man --warnings -l "$page" >"$scratch/page.txt" 2>"$scratch/page.err" || fail "man -l failed"
[ ! -s "$scratch/page.err" ] || fail "man warns:"$'\n'"$(cat "$scratch/page.err")"
for pattern in '^ +velnorak +- join' '^SYNOPSIS$' '^EXIT STATUS$' '^DIAGNOSTICS$' \
  "^velnorak ${version//./\\.} "; do
  grep -qE -- "$pattern" "$scratch/page.txt" || fail "the formatted page lacks /$pattern/"
done
found=$(MANPATH=/usr/share/man man -w velnorak) || fail "man does not find velnorak"
[ "$found" = "$page" ] || fail "man velnorak finds $found, not $page"
MANPATH=/usr/share/man man velnorak >"$scratch/by-name.txt" 2>/dev/null || fail "man velnorak failed"
cmp -s "$scratch/page.txt" "$scratch/by-name.txt" || fail "man velnorak differs from man -l"

echo "-- converting a scratch copy of examples/ with both programs"
convert() {
  local binary=$1 dir=$2
  mkdir "$dir"
  cp "$top"/examples/DIR[0-9]* "$dir"/
  local rc=0
  (cd "$dir" && env -u TERM "$binary" >"$dir.out" 2>"$dir.err") || rc=$?
  echo "$rc" >"$dir.status"
}
convert "$program" "$scratch/installed"
convert "$built" "$scratch/built"
[ "$(cat "$scratch/installed.status")" = 0 ] ||
  fail "the installed program exits with $(cat "$scratch/installed.status")"
for f in DIR1.TXT DIR2.TXT DIR3.TXT; do
  [ -s "$scratch/installed/$f" ] || fail "the installed program wrote no $f"
done
diff -r "$scratch/built" "$scratch/installed" >&2 || fail "the converted files differ"
for part in out err status; do
  cmp -s "$scratch/built.$part" "$scratch/installed.$part" || fail "the runs' $part differ"
done

echo "-- removing with dpkg -r"
installed=0
dpkg -r velnorak >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -r"; }
[ ! -e "$program" ] && [ ! -e "$page" ] && [ ! -e /usr/share/doc/velnorak/copyright ] ||
  fail "dpkg -r left files behind"
echo "package check: passed (velnorak $version)"
