#!/usr/bin/env bash
# The manual page renders without a single warning, in the C locale too, and lints clean where
# mandoc is installed.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/script_checks.sh"
page=$1

# Raw UTF-8 would depend on the reader's locale and preprocessor: the page spells every other
# character as a groff escape.
if LC_ALL=C grep -n '[^[:print:][:space:]]' "$page"; then
    Fail "the lines above hold characters outside ASCII"
fi

command -v groff >/dev/null 2>&1 || { echo "groff is missing: skipped"; exit 77; }
warnings=$(LC_ALL=C groff -man -ww -z "$page" 2>&1) || Fail "groff failed: $warnings"
[[ -z $warnings ]] || Fail "groff warns:"$'\n'"$warnings"

# The Spanish texts come out as the program shows them (lines joined, since a phrase may be broken
# across two; no hyphenation, no overstriking).
text=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -rHY=0 -P-cbou "$page" 2>&1 | tr -s ' \n' '  ')
for phrase in 'Proceso terminado satisfactoriamente' 'Sábado 1 de enero de 1994, 09:05 hs.' \
    'Leyendo ═══► «' '≡ PODAFILA 1994 Versión 1.0 [Morva-2]' 'Se eliminarán ═══► ['; do
    grep -qF -- "$phrase" <<<"$text" || Fail "the rendered page lacks: $phrase"
done

if command -v mandoc >/dev/null 2>&1; then
    lint=$(mandoc -T lint -W warning "$page" 2>&1) || Fail "mandoc lint:"$'\n'"$lint"
fi
echo "manual page: ok"
