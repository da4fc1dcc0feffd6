#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks what it installs:
# both programs answer --version and --help from there, the desktop entry, the AppStream
# metadata and the manual pages pass their validators, the completion script loads, the
# dependencies come from the libraries linked, and lintian reports no error.
# Usage: package_test.sh [build directory] [jobs]
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$source_dir/build-package}")
jobs=${2:-2}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_contains() {  # text, wanted, what
  [[ $1 == *"$2"* ]] || fail "$3: '$2' not in: ${1:0:300}"
}

deb=$(bash "$source_dir/scripts/build-package.sh" "$build" "$jobs" | tail -1)
[ -f "$deb" ] || { echo "no package built" >&2; exit 1; }
echo "package: $deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"

# The programs, run from the unpacked tree.
version=$("$root/usr/bin/varnholt" --version)
expect_contains "$version" "varnholt " "varnholt --version"
help=$("$root/usr/bin/varnholt" --help)
[[ $(head -1 <<<"$help") == "Varnholt backs up an Evernote or Yinxiang account"* ]] || fail "varnholt --help first line"
expect_contains "$help" "init-db" "varnholt --help"
expect_contains "$("$root/usr/bin/varnholt-desktop" --version)" "varnholt-desktop " "varnholt-desktop --version"
expect_contains "$("$root/usr/bin/varnholt-desktop" --help)" "Usage: varnholt-desktop" "varnholt-desktop --help"

# Files where desktops, software centres, man and bash look for them.
for file in usr/share/applications/io.varnholt.Varnholt.desktop usr/share/metainfo/io.varnholt.Varnholt.metainfo.xml \
  usr/share/icons/hicolor/256x256/apps/io.varnholt.Varnholt.png usr/share/man/man1/varnholt.1.gz \
  usr/share/man/man1/varnholt-desktop.1.gz usr/share/bash-completion/completions/varnholt \
  usr/share/varnholt/cacert.pem usr/share/varnholt/frontend/dist/index.html usr/share/doc/varnholt/copyright; do
  [ -f "$root/$file" ] || fail "missing /$file"
done

desktop-file-validate "$root/usr/share/applications/io.varnholt.Varnholt.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$root/usr/share/metainfo/io.varnholt.Varnholt.metainfo.xml" ||
  fail "appstreamcli validate"

for page in varnholt varnholt-desktop; do
  file="$root/usr/share/man/man1/$page.1.gz"
  # What lintian runs on manual pages: any warning of groff is a fault of the page.
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man page $page: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$file" 2>/dev/null)
  expect_contains "$text" "--version" "man page $page"
done
expect_contains "$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/varnholt.1.gz")" "--database" "man page varnholt"

completion=$(bash -c "source /usr/share/bash-completion/bash_completion
  source '$root/usr/share/bash-completion/completions/varnholt'
  COMP_WORDS=(varnholt manage li); COMP_CWORD=2; COMP_LINE='varnholt manage li'; COMP_POINT=\${#COMP_LINE}
  _varnholt; echo \"\${COMPREPLY[*]}\"; complete -p varnholt")
expect_contains "$completion" "list" "bash completion of 'manage li'"
expect_contains "$completion" "complete -F _varnholt varnholt" "bash completion"

depends=$(dpkg-deb -f "$deb" Depends)
for library in libsqlite3 libcurl4 liblzma libwebkit2gtk-4.1 libthrift; do
  expect_contains "$depends" "$library" "Depends"
done

lintian_output=$(lintian --tag-display-limit 0 "$deb" 2>&1 || true)
echo "$lintian_output"
if grep -q '^E:' <<<"$lintian_output"; then fail "lintian reported errors"; fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
