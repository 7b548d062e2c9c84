#!/usr/bin/env bash
# tools/quickstart, run without a terminal on a copy of the source tree (so that it builds into its
# own build/default): it says what it will do before it builds, builds the program alone, and
# leaves its sample as the header and the sample's last 1,000 lines, valid UTF-8 with LF ends.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
source=$1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tar -C "$source" --exclude='./build*' --exclude=./out --exclude=./.git -cf - . |
    tar -C "$tmp" -xf - || Fail "could not copy the source tree"
(cd "$tmp" && tools/quickstart </dev/null >"$tmp/out" 2>&1) && rc=0 || rc=$?
[[ $rc -eq 0 ]] || Fail "tools/quickstart: exit code $rc:"$'\n'"$(cat "$tmp/out")"

head -n 1 "$tmp/out" | grep -q '^Quick start: build podafila alone, then trim' ||
    Fail "the first line does not say what comes: $(head -n 1 "$tmp/out")"
for line in 'Exit code:    0' 'Lines before: 200000' \
    'Lines after:  1003 (a three-line header and the last 1000 lines)' \
    '    ≡ PODAFILA 1994 Versión 1.0 [Morva-2]'; do
    grep -qxF -- "$line" "$tmp/out" || Fail "the summary lacks '$line':"$'\n'"$(cat "$tmp/out")"
done

# Nothing but the program was built (CMake's own compiler checks aside).
built=$(cd "$tmp/build/default" && find . -type f -executable -not -path '*/CMakeFiles/*')
[[ $built == ./trim/podafila ]] || Fail "built more than the program:"$'\n'"$built"

sample=$tmp/build/sample/sample.log
[[ $(wc -l <"$sample") -eq 1003 ]] || Fail "the sample has $(wc -l <"$sample") lines"
iconv -f UTF-8 -t UTF-8 "$sample" >/dev/null 2>&1 || Fail "the sample is not valid UTF-8"
! grep -q $'\r' "$sample" || Fail "the sample holds a CR"
[[ $(sed -n 1p "$sample") == '≡ PODAFILA 1994 Versión 1.0 [Morva-2]' ]] ||
    Fail "first line: $(sed -n 1p "$sample")"
dateStamp='^≡ [^ ]+ [0-9]{1,2} de [a-z]+ de [0-9]{4}, [0-9]{2}:[0-9]{2} hs\.$'
sed -n 2p "$sample" | grep -qE "$dateStamp" ||
    Fail "second line: $(sed -n 2p "$sample")"
[[ -z $(sed -n 3p "$sample") ]] || Fail "third line: $(sed -n 3p "$sample")"
# The kept lines are the sample's requests 199001 to 200000, in order.
tail -n +4 "$sample" |
    awk '$4 != "request" || $5 + 0 != 199000 + NR { bad = 1 } END { exit bad || NR != 1000 }' ||
    Fail "the kept lines are not the last 1000:"$'\n'"$(tail -n +4 "$sample" | head -n 3)"
echo "quickstart: ok"
