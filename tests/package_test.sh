#!/usr/bin/env bash
# The Debian package built from this build folder installs both programs, the
# desktop entry, the icon, AppStream metadata, the manual pages and the bash
# completion, and what it installs runs and validates.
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

root=$work/root
dpkg -x "$deb" "$root"
for f in usr/bin/veltro usr/bin/veltro-rec \
         usr/share/applications/org.veltro.veltro.desktop \
         usr/share/icons/hicolor/512x512/apps/org.veltro.veltro.png \
         usr/share/metainfo/org.veltro.veltro.metainfo.xml \
         usr/share/man/man1/veltro.1.gz usr/share/man/man1/veltro-rec.1.gz \
         usr/share/bash-completion/completions/veltro-rec; do
  test -f "$root/$f" || fail "missing $f"
done
# Nothing but the programs and their files: no libraries, headers or tests.
extra=$(cd "$root" && find . -type f | grep -v -e '^./usr/bin/veltro' -e '^./usr/share/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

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
