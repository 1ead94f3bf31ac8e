#!/usr/bin/env bash
# The Debian package built from this build folder installs both programs, the
# desktop entry, the icon, AppStream metadata, the manual pages, the bash
# completion, the copyright and the changelog; lintian finds no error in it,
# and what it installs runs and validates.
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
dpkg-deb --field "$deb" Package | grep -qx veltro || fail "package name"
dpkg-deb --field "$deb" Version | grep -qx "$version" || fail "package version"
dpkg-deb --field "$deb" Depends | grep -q "libqt6widgets6" || fail "Qt among the dependencies"
for field in Section:sound Priority:optional 'Maintainer:Veltro developers <dev@veltro.org>'; do
  [ "$(dpkg-deb --field "$deb" "${field%%:*}")" = "${field#*:}" ] || fail "control field ${field%%:*}"
done

lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian"; }
cat "$work/lintian.log"

# Root owns everything; programs are 0755, every other file 0644, folders 0755.
bad=$(dpkg-deb --contents "$deb" | awk '
  $2 != "root/root" { print; next }
  /^d/ { if ($1 != "drwxr-xr-x") print; next }
  $6 ~ /^\.\/usr\/bin\// { if ($1 != "-rwxr-xr-x") print; next }
  $1 != "-rw-r--r--" { print }')
[ -z "$bad" ] || fail "owner or permissions: $bad"

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/veltro usr/bin/veltro-rec \
         usr/share/applications/org.veltro.veltro.desktop \
         usr/share/icons/hicolor/512x512/apps/org.veltro.veltro.png \
         usr/share/metainfo/org.veltro.veltro.metainfo.xml \
         usr/share/man/man1/veltro.1.gz usr/share/man/man1/veltro-rec.1.gz \
         usr/share/bash-completion/completions/veltro-rec \
         usr/share/doc/veltro/copyright usr/share/doc/veltro/changelog.gz; do
  test -f "$root/$f" || fail "missing $f"
done
# Nothing but the programs and their files: no libraries, headers or tests.
extra=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/veltro' -e '^./usr/share/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

# Shipped stripped: no symbol table and no debug sections.
for prog in veltro veltro-rec; do
  sections=$(readelf -S --wide "$root/usr/bin/$prog")
  ! grep -q -e '\.symtab' -e '\.debug_' <<<"$sections" || fail "$prog is not stripped"
done

doc=$root/usr/share/doc/veltro
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright format"
grep -qx 'License: GPL-3+' "$doc/copyright" || fail "copyright licence"
grep -q '/usr/share/common-licenses/GPL-3' "$doc/copyright" || fail "copyright names the licence text"
zcat "$doc/changelog.gz" | sed -n 1p | grep -q "^veltro ($version) " || fail "changelog names $version first"
# Compressed reproducibly (gzip -n): no file name, no time stamp.
for gz in "$doc/changelog.gz" "$root"/usr/share/man/man1/*.gz; do
  [ "$(head -c 8 "$gz" | od -An -tx1 | tr -d ' ')" = 1f8b080000000000 ] || fail "$gz keeps a name or time"
done

[ "$("$root/usr/bin/veltro-rec" --version)" = "veltro-rec $version" ] || fail "veltro-rec --version"
[ "$("$root/usr/bin/veltro" --version)" = "veltro $version" ] || fail "veltro --version"
"$root/usr/bin/veltro-rec" --help | grep -q '^usage: veltro-rec' || fail "veltro-rec --help"
"$root/usr/bin/veltro" --help | grep -q '^usage: veltro' || fail "veltro --help"

appstreamcli validate --no-net "$root/usr/share/metainfo/org.veltro.veltro.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "appstreamcli validate"; }
desktop-file-validate "$root/usr/share/applications/org.veltro.veltro.desktop" || fail "desktop-file-validate"

for page in veltro veltro-rec; do
  out=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/$page.1.gz" 2>&1)
  grep -q "^NAME" <<<"$out" || fail "man $page renders no NAME"
  grep -q "$version" <<<"$out" || fail "man $page names no version"
  ! grep -qi "warning" <<<"$out" || fail "man $page: $out"
done

# The completion offers the options and knows time signatures.
bash -n "$root/usr/share/bash-completion/completions/veltro-rec" || fail "completion syntax"
got=$(bash -c '
  source "$1"
  COMP_WORDS=(veltro-rec --metro); COMP_CWORD=1; _veltro_rec; echo "${COMPREPLY[*]}"
  COMP_WORDS=(veltro-rec --time-sig 6); COMP_CWORD=2; _veltro_rec; echo "${COMPREPLY[*]}"
' _ "$root/usr/share/bash-completion/completions/veltro-rec")
[ "$got" = $'--metronome --metronome-track\n6/8' ] || fail "completion offered: $got"
echo "package ok: $(basename "$deb")"
