#!/usr/bin/env bash
# `cpack -G DEB` builds a package that carries the program, its manual page, the copyright file and
# the changelog, with its control fields filled, and whose stripped program runs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
cpack=$1 build=$2 version=$3 hardening=$4

command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb is missing: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$(BuildDebianPackage "$cpack" "$build" "$tmp/out") || exit 1

contents=$(dpkg-deb --contents "$deb") || Fail "dpkg-deb --contents failed"
doc=./usr/share/doc/podafila
for path in ./usr/bin/podafila ./usr/share/man/man1/podafila.1.gz $doc/copyright \
    $doc/changelog.gz $doc/ascii_stand_ins.txt; do
    grep -q " $path\$" <<<"$contents" || Fail "$path missing from the package:"$'\n'"$contents"
done

Field() { dpkg-deb -f "$deb" "$1"; }
[[ $(Field Package) == podafila ]] || Fail "Package is '$(Field Package)'"
[[ $(Field Version) == "$version" ]] || Fail "Version is '$(Field Version)', expected $version"
[[ $(Field Section) == utils ]] || Fail "Section is '$(Field Section)'"
# "Name <address>", and not a placeholder.
maintainerForm='^[^<>]+ <[^<>@ ]+@[^<> ]+>$'
[[ $(Field Maintainer) =~ $maintainerForm && $(Field Maintainer) != *example.* ]] ||
    Fail "Maintainer is '$(Field Maintainer)'"
for dep in libc6 libstdc++6; do
    grep -q "$dep" <<<"$(Field Depends)" || Fail "Depends lacks $dep: '$(Field Depends)'"
done

dpkg-deb -x "$deb" "$tmp/root" || Fail "dpkg-deb -x failed"
# The changelog's latest entry is this version's.
entry=$(gzip -dc "$tmp/root/$doc/changelog.gz" | head -n 1)
[[ $entry == "podafila ($version) "* ]] || Fail "the changelog's latest entry is: $entry"
CheckStrippedAndHardened "$tmp/root/usr/bin/podafila" "$hardening"
CheckProgramRuns "$tmp/root/usr/bin/podafila" "$tmp/work"
echo "debian package: ok ($(basename "$deb"))"
