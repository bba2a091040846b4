#!/usr/bin/env bash
# The real Windows build of the settings program under Wine, on a virtual X
# display, in a fresh prefix made here and removed at the end:
# - started as the ASIO driver's control panel starts it ("DrvConfig 0")
#   with no unit, it shows the no-device dialog, whose picture is saved; a
#   second start ends at once and raises the first window; OK closes it
#   (settings_probe.exe);
# - the program's dialog templates and string tables, in each of their eight
#   languages, make dialogs in which no two controls overlap and every text
#   fits (dialog_check.exe, linked with the program's resources), and their
#   pictures are saved;
# - every picture is a well-formed PNG that shows something.
#
# wine_settings_check.sh <dir of the x86_64 binaries> <picture folder>
set -euo pipefail
if [ -z "${ZX_ON_VIRTUAL_DISPLAY:-}" ]; then
    # A server of its own on a free display number, without TCP, ended with
    # the script.
    export ZX_ON_VIRTUAL_DISPLAY=1
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
bin=$(cd "$1" && pwd)
mkdir -p "$2"
pictures=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
display=$DISPLAY

# The program's texts are chosen by the user-interface language: English here.
export LC_ALL=C.UTF-8
. "$here/wine_prefix.sh"
export DISPLAY=$display

# No window manager runs on the virtual display: Wine draws the frames and
# captions itself. Japanese texts are drawn with a Japanese font linked to the
# sans-serif faces that stand in for the dialog font, as Windows links one to
# its interface fonts.
reg_add() { "$WINE64" reg add "$@" /f >/dev/null 2>&1; }
reg_add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N
for face in "Liberation Sans" "Liberation Sans Bold" "DejaVu Sans" "DejaVu Sans Bold"; do
    reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v "$face" /t REG_MULTI_SZ \
        /d 'ipagp.ttf,IPAPGothic'
done
wineserver -w

rm -f "$pictures"/*.png
cp "$bin/Kxdp7394.dat" "$bin/settings_probe.exe" "$bin/dialog_check.exe" "$work/"
winpath() { "$WINE64" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
picture_dir=$(winpath "$pictures")

echo "--- the program, no unit connected"
check "settings_probe.exe" timeout 120 "$WINE64" "$work/settings_probe.exe" "$(winpath "$work/Kxdp7394.dat")" \
    "Zentora XL Driver Settings" "To make settings, connect the device and then execute once again." \
    "$picture_dir\\no_device_program.png"
echo "--- the dialogs in every language"
check "dialog_check.exe" timeout 180 "$WINE64" "$work/dialog_check.exe" "$picture_dir"
wineserver -k >/dev/null 2>&1 || true

echo "--- the pictures"
check "17 well-formed PNG pictures" python3 "$here/dialog_check/png_check.py" 17 "$pictures"
finish_checks "settings checks"
