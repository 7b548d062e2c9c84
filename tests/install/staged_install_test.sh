#!/usr/bin/env bash
# A staged, stripped install (DESTDIR and --strip, as the README gives it) holds the program, its
# manual page and the README, nothing else; the program is stripped and hardened, and it works.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
cmake=$1 build=$2 hardening=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

DESTDIR=$tmp/root "$cmake" --install "$build" --prefix /usr --strip >"$tmp/install.log" 2>&1 ||
    Fail "cmake --install failed: $(cat "$tmp/install.log")"
ExpectFileList "$tmp/root" usr/bin/podafila usr/share/man/man1/podafila.1.gz \
    usr/share/doc/podafila/README.md
[[ -x $tmp/root/usr/bin/podafila ]] || Fail "usr/bin/podafila is not executable"
gzip -t "$tmp/root/usr/share/man/man1/podafila.1.gz" || Fail "the manual page is not valid gzip"

CheckStrippedAndHardened "$tmp/root/usr/bin/podafila" "$hardening"
CheckProgramRuns "$tmp/root/usr/bin/podafila" "$tmp/work"
echo "staged install: ok"
