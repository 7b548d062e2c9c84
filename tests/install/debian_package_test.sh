#!/usr/bin/env bash
# `cpack -G DEB` builds a package that carries the program and its manual page, with its control
# fields filled, and whose stripped program runs.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
cpack=$1 build=$2 version=$3 hardening=$4

command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb is missing: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# -B keeps the package and cpack's staging out of the build tree.
(cd "$build" && "$cpack" -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1 ||
    Fail "cpack failed: $(cat "$tmp/cpack.log")"
debs=("$tmp"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || Fail "expected one .deb, found: ${debs[*]}"
deb=${debs[0]}

contents=$(dpkg-deb --contents "$deb") || Fail "dpkg-deb --contents failed"
for path in ./usr/bin/podafila ./usr/share/man/man1/podafila.1.gz; do
    grep -q " $path\$" <<<"$contents" || Fail "$path missing from the package:"$'\n'"$contents"
done

Field() { dpkg-deb -f "$deb" "$1"; }
[[ $(Field Package) == podafila ]] || Fail "Package is '$(Field Package)'"
[[ $(Field Version) == "$version" ]] || Fail "Version is '$(Field Version)', expected $version"
[[ $(Field Section) == utils ]] || Fail "Section is '$(Field Section)'"
[[ -n $(Field Maintainer) ]] || Fail "no Maintainer"
[[ -n $(Field Description) ]] || Fail "no Description"
for dep in libc6 libstdc++6; do
    grep -q "$dep" <<<"$(Field Depends)" || Fail "Depends lacks $dep: '$(Field Depends)'"
done

dpkg-deb -x "$deb" "$tmp/root" || Fail "dpkg-deb -x failed"
CheckStrippedAndHardened "$tmp/root/usr/bin/podafila" "$hardening"
CheckProgramRuns "$tmp/root/usr/bin/podafila" "$tmp/work"
echo "debian package: ok ($(basename "$deb"))"
