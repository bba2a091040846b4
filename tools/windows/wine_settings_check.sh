#!/usr/bin/env bash
# The real Windows build of the settings program under Wine, on a virtual X
# display, in a fresh prefix made here and removed at the end:
# - started as the ASIO driver's control panel starts it ("DrvConfig 0")
#   with no unit, in an English, a German and a Japanese user interface, it
#   shows the no-device dialog in that language, whose picture is saved; a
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

# Wine takes the user-interface language from the locale: English unless a
# check says otherwise.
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

# The program in three user-interface languages: the system's resource lookup
# picks the table (English US exactly, German by its neutral sublanguage,
# Japanese 0x0411), and the single-instance search uses that table's title.
probe() {  # probe <language tag> <unix locale> <caption> <message>
    printf '%s\n%s\n' "$3" "$4" >"$work/expected_$1.txt"
    check "settings_probe.exe ($1)" env LC_ALL="$2" timeout 120 "$WINE64" "$work/settings_probe.exe" \
        "$(winpath "$work/Kxdp7394.dat")" "$(winpath "$work/expected_$1.txt")" \
        "$picture_dir\\no_device_program_$1.png"
}
echo "--- the program, no unit connected"
probe en C.UTF-8 "Zentora XL Driver Settings" "To make settings, connect the device and then execute once again."
probe de de_DE.UTF-8 "Zentora XL Treibereinstellungen" \
    "Um Einstellungen vorzunehmen, schließen Sie das Gerät an und starten Sie das Programm erneut."
probe ja ja_JP.UTF-8 "Zentora XL ドライバー設定" $'設定を行うには、デバイスを接続してから、\nもう一度実行してください。'
echo "--- the dialogs in every language"
check "dialog_check.exe" timeout 180 "$WINE64" "$work/dialog_check.exe" "$picture_dir"
wineserver -k >/dev/null 2>&1 || true

echo "--- the pictures"
check "19 well-formed PNG pictures" python3 "$here/dialog_check/png_check.py" 19 "$pictures"
finish_checks "settings checks"
