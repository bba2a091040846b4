# What the Wine checks share, sourced by each: the 64-bit and the 32-bit
# loader, a fresh prefix in a folder of its own that goes at the end (with
# every process of the prefix), the environment that keeps it quiet, and the
# check that counts failures. After sourcing, $work is the folder, $drive
# the prefix's C:\windows, and finish_checks ends the script.
WINE64=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
[ -x "$WINE64" ] || WINE64=$(command -v wine64)
[ -x "$WINE32" ] || WINE32=$(command -v wine)

work=$(mktemp -d)
trap 'WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
# Set every time, so that no prefix appears in the home folder; no Mono or
# Gecko installer in the fresh prefix; no display.
export WINEPREFIX="$work/prefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export DISPLAY=

failures=0
check() {  # check <what> <command...>
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
finish_checks() {  # finish_checks <what passed>
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $1 passed"
}

"$WINE64" wineboot -i >/dev/null 2>&1
wineserver -w
drive="$WINEPREFIX/drive_c/windows"
