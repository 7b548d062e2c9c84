# shellcheck shell=bash
# Sourced by the install tests: failure reports and the checks of an installed program.

Fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# ExpectFileList DIR EXPECTED...: the files and links under DIR are exactly EXPECTED (relative).
ExpectFileList() {
    local dir=$1
    shift
    local actual expected
    actual=$(cd "$dir" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
    expected=$(printf '%s\n' "$@" | LC_ALL=C sort)
    [[ $actual == "$expected" ]] ||
        Fail "files under $dir differ from the expected list" $'\n'"expected:"$'\n'"$expected" \
            $'\n'"found:"$'\n'"$actual"
}

# BuildDebianPackage CPACK BUILD OUTDIR: `cpack -G DEB` on BUILD, with its staging and the package
# kept under OUTDIR (out of the build tree); prints the package's path.
BuildDebianPackage() {
    local cpack=$1 build=$2 out=$3 debs
    (cd "$build" && "$cpack" -G DEB -B "$out") >"$out.log" 2>&1 ||
        Fail "cpack failed: $(cat "$out.log")"
    debs=("$out"/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || Fail "expected one .deb, found: ${debs[*]}"
    echo "${debs[0]}"
}

# CheckStrippedAndHardened BINARY HARDENING: the installed program has no symbol table, debug
# information or compiler notes, and shows the hardening it was built with: "none", "hardened"
# (PIE, full RELRO, the stack protector) or "fortified" (that and the checked libc functions).
CheckStrippedAndHardened() {
    local bin=$1 hardening=$2 sections section
    sections=$(readelf -SW "$bin") || Fail "readelf cannot read $bin"
    for section in .symtab .debug_info .comment; do
        ! grep -qE "\] ${section//./\\.} " <<<"$sections" || Fail "$bin keeps its $section section"
    done
    if command -v file >/dev/null 2>&1; then
        [[ $(file -b "$bin") == *', stripped'* ]] || Fail "file says: $(file -b "$bin")"
    fi
    [[ $hardening != none ]] || return 0
    readelf -dW "$bin" | grep -q 'FLAGS_1.* NOW.* PIE' || Fail "$bin is not a PIE bound at load"
    readelf -lW "$bin" | grep -q GNU_RELRO || Fail "$bin has no RELRO segment"
    local symbols
    symbols=$(readelf --dyn-syms -W "$bin")
    grep -q ' __stack_chk_fail' <<<"$symbols" || Fail "$bin has no stack protector"
    if [[ $hardening == fortified ]]; then
        grep -qE ' __[a-z0-9_]+_chk(@| |$)' <<<"$symbols" || Fail "$bin calls no checked function"
    fi
}

# CheckProgramRuns BINARY WORKDIR: the program answers in batch mode on every output channel:
# the help text on stdout, a silent trim, an error on stderr.
CheckProgramRuns() {
    local bin=$1 work=$2
    mkdir -p "$work"
    local out=$work/out err=$work/err rc

    # No switches: the help screen as text on stdout, exit 0, nothing on stderr. The pipe makes sure
    # that no terminal is involved.
    (cd "$work" && </dev/null "$bin" 2>"$err" | cat >"$out"; exit "${PIPESTATUS[0]}") && rc=0 || rc=$?
    [[ $rc -eq 0 ]] || Fail "help: exit code $rc"
    grep -q 'PODAFILA 1994 Versión 1.0' "$out" || Fail "help: no title on stdout: $(cat "$out")"
    grep -q '/A=\[archivo\]' "$out" || Fail "help: no switch table on stdout: $(cat "$out")"
    [[ ! -s $err ]] || Fail "help: unexpected stderr: $(cat "$err")"

    # A trim with lower-case switches and name: the last two lines behind the header, nothing
    # printed, the mode kept, no temporary file left. The last line has no end of its own.
    printf 'uno\r\ndos\r\ntres\r\ncuatro\r\ncinco' >"$work/app.log"
    chmod 640 "$work/app.log"
    (cd "$work" && "$bin" /a=app.log /l=2 </dev/null >"$out" 2>"$err") && rc=0 || rc=$?
    [[ $rc -eq 0 ]] || Fail "trim: exit code $rc, stderr: $(cat "$err")"
    [[ ! -s $out && ! -s $err ]] || Fail "trim: printed something: $(cat "$out" "$err")"
    # Line 1 in code page 437 (0xF0 the header's mark, 0xA2 the accented o), line 2 the date stamp,
    # line 3 empty, then the kept lines. Compared as bytes, whatever the locale.
    head -n 1 "$work/app.log" | cmp -s - <(printf '\360 PODAFILA 1994 Versi\242n 1.0 [Morva-2]\r\n') ||
        Fail "trim: first header line is: $(head -n 1 "$work/app.log" | od -An -c)"
    sed -n 2p "$work/app.log" | LC_ALL=C grep -q $'^\xf0 .* hs\\.\r$' ||
        Fail "trim: second header line is: $(sed -n 2p "$work/app.log" | od -An -c)"
    tail -n +3 "$work/app.log" | cmp -s - <(printf '\r\ncuatro\r\ncinco\r\n') ||
        Fail "trim: the lines after the header are: $(tail -n +3 "$work/app.log" | od -An -c)"
    [[ $(stat -c %a "$work/app.log") == 640 ]] || Fail "trim: mode is now $(stat -c %a "$work/app.log")"
    [[ ! -e $work/PODAFILA.TMP ]] || Fail "trim: PODAFILA.TMP left behind"

    # A file that does not exist: the error box's message on stderr, exit 1.
    (cd "$work" && "$bin" /A=nada.log /L=5 </dev/null >"$out" 2>"$err") && rc=0 || rc=$?
    [[ $rc -eq 1 ]] || Fail "missing file: exit code $rc"
    grep -qx 'podafila: ¡El archivo ═══► «nada.log» no existe!' "$err" ||
        Fail "missing file: stderr is: $(cat "$err")"
}
