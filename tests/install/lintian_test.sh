#!/usr/bin/env bash
# lintian, pedantic tags included, finds neither an error nor a warning in the package.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
cpack=$1 build=$2

command -v lintian >/dev/null 2>&1 || { echo "lintian is missing: skipped"; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

deb=$(BuildDebianPackage "$cpack" "$build" "$tmp/out") || exit 1
# Info and pedantic tags are shown but do not fail the test; lintian's own failures do.
report=$(lintian --pedantic --display-info --tag-display-limit 0 --fail-on error,warning "$deb" \
    2>"$tmp/lintian.err") && rc=0 || rc=$?
[[ -z $report ]] || printf '%s\n' "$report"
((rc == 0)) ||
    Fail "lintian exit code $rc: $(grep -v 'running with root privileges' "$tmp/lintian.err")"
! grep -q '^[EW]: ' <<<"$report" || Fail "lintian reports errors or warnings"
echo "lintian: clean ($(basename "$deb"))"
