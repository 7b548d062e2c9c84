# shellcheck shell=bash
# Sourced by tools/quickstart and tools/test: installs the Debian packages that are missing, and only
# those. A package counts as present when its command is on PATH or dpkg knows it as installed, so a
# machine with its own compiler or CMake is left alone.

# EnsurePackages "command:package" ...  (an empty command means: ask dpkg about the package alone)
EnsurePackages() {
    local missing=() pair cmd pkg
    for pair in "$@"; do
        cmd=${pair%%:*}
        pkg=${pair#*:}
        if [[ -n $cmd ]] && command -v "$cmd" >/dev/null 2>&1; then
            continue
        fi
        if command -v dpkg >/dev/null 2>&1 &&
            dpkg -s "$pkg" 2>/dev/null | grep -q '^Status: install ok installed'; then
            continue
        fi
        missing+=("$pkg")
    done
    ((${#missing[@]} == 0)) && return 0

    echo "Installing missing packages: ${missing[*]}"
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "apt-get is not available: install ${missing[*]} by hand." >&2
        return 1
    fi
    local asRoot=()
    if [[ $(id -u) -ne 0 ]]; then
        if ! command -v sudo >/dev/null 2>&1; then
            echo "Not root and sudo is missing: install ${missing[*]} as root." >&2
            return 1
        fi
        asRoot=(sudo)
    fi
    # No terminal in CI: never let a package ask a question.
    "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive \
            apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The packages every build needs.
# shellcheck disable=SC2034 # read by the scripts that source this file
kBuildPackages=(g++:g++ cmake:cmake ninja:ninja-build :libgtest-dev)
