#!/usr/bin/env bash
# A staged, stripped install (DESTDIR, --strip, as the README gives it) holds the program, its
# manual page, the README and the safe replacement's detail beside it, the table of ASCII
# stand-ins, the copyright file and the changelog, nothing else; the program is
# stripped and hardened, and it works.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
cmake=$1 build=$2 hardening=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

DESTDIR=$tmp/root "$cmake" --install "$build" --prefix /usr --strip >"$tmp/install.log" 2>&1 ||
    Fail "cmake --install failed: $(cat "$tmp/install.log")"
doc=usr/share/doc/podafila
ExpectFileList "$tmp/root" usr/bin/podafila usr/share/man/man1/podafila.1.gz \
    $doc/README.md $doc/safety.md $doc/ascii_stand_ins.txt $doc/copyright $doc/changelog.gz
[[ -x $tmp/root/usr/bin/podafila ]] || Fail "usr/bin/podafila is not executable"
for gz in usr/share/man/man1/podafila.1.gz $doc/changelog.gz; do
    gzip -t "$tmp/root/$gz" || Fail "$gz is not valid gzip"
done
copyrightFormat='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
[[ $(head -n 1 "$tmp/root/$doc/copyright") == "$copyrightFormat" ]] ||
    Fail "copyright is not in the machine-readable format: $(head -n 1 "$tmp/root/$doc/copyright")"
grep -q '^Copyright: .*The PODAFILA authors$' "$tmp/root/$doc/copyright" ||
    Fail "copyright names no holder: $(cat "$tmp/root/$doc/copyright")"

CheckStrippedAndHardened "$tmp/root/usr/bin/podafila" "$hardening"
CheckProgramRuns "$tmp/root/usr/bin/podafila" "$tmp/work"
echo "staged install: ok"
