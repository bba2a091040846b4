#!/usr/bin/env bash
# The real Windows builds of the ASIO driver under Wine, in a fresh prefix
# made here and removed at the end: regsvr32 registers the 64-bit build and
# the SysWOW64 regsvr32 the 32-bit one; reg query shows the registry layout
# in HKLM\SOFTWARE and HKLM\SOFTWARE\Wow6432Node and the class keys of both
# views; the probe host of each width creates its driver through COM from the
# ASIO list; regsvr32 /u takes everything back.
#
# wine_check.sh <dir of the x86_64 binaries> <dir of the i686 binaries>
set -euo pipefail
bin64=$(cd "$1" && pwd)
bin32=$(cd "$2" && pwd)

. "$(dirname "$0")/wine_prefix.sh"
cp "$bin64/Kxas7394.dll" "$drive/system32/"
cp "$bin32/Kxaw7394.dll" "$drive/syswow64/"

reg() { "$WINE64" reg "$@" 2>/dev/null | tr -d '\r'; }
has() {  # has <key> <value name or (Default)> <text>
    reg query "$1" | grep -F -- "$2" | grep -qF -- "$3"
}
absent() { ! "$WINE64" reg query "$1" >/dev/null 2>&1; }

clsid='{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}'
check "regsvr32 (64-bit) registers Kxas7394.dll" "$WINE64" regsvr32 /s Kxas7394.dll
check "SysWOW64 regsvr32 registers Kxaw7394.dll" "$WINE32" 'C:\windows\syswow64\regsvr32.exe' /s Kxaw7394.dll
wineserver -w

for view in "" 'Wow6432Node\'; do
    entry="HKLM\\SOFTWARE\\${view}ASIO\\Zentora XL"
    check "$entry CLSID" has "$entry" CLSID "$clsid"
    check "$entry Description" has "$entry" Description "Zentora XL"
done
check "class key (64-bit view)" has "HKCR\\CLSID\\$clsid" "(Default)" "Zentora XL"
check "InprocServer32 (64-bit view)" has "HKCR\\CLSID\\$clsid\\InprocServer32" \
    "(Default)" 'C:\windows\system32\Kxas7394.dll'
check "ThreadingModel (64-bit view)" has "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel Apartment
check "class key (32-bit view)" has "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\$clsid" "(Default)" "Zentora XL"
check "InprocServer32 (32-bit view)" has "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\$clsid\\InprocServer32" \
    "(Default)" 'C:\windows\system32\Kxaw7394.dll'
check "ThreadingModel (32-bit view)" has "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\$clsid\\InprocServer32" \
    ThreadingModel Apartment

cp "$bin64/asio_probe.exe" "$work/probe64.exe"
cp "$bin32/asio_probe.exe" "$work/probe32.exe"
echo "--- 64-bit host"
check "64-bit host creates Kxas7394 through COM" "$WINE64" "$work/probe64.exe"
echo "--- 32-bit host"
check "32-bit host creates Kxaw7394 through COM" "$WINE32" "$work/probe32.exe"

check "regsvr32 /u (64-bit)" "$WINE64" regsvr32 /s /u Kxas7394.dll
check "SysWOW64 regsvr32 /u" "$WINE32" 'C:\windows\syswow64\regsvr32.exe' /s /u Kxaw7394.dll
wineserver -w
check "no driver entry left (64-bit view)" absent 'HKLM\SOFTWARE\ASIO\Zentora XL'
check "no driver entry left (32-bit view)" absent 'HKLM\SOFTWARE\Wow6432Node\ASIO\Zentora XL'
check "no class key left (64-bit view)" absent "HKCR\\CLSID\\$clsid"
check "no class key left (32-bit view)" absent "HKLM\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\$clsid"

finish_checks "Wine checks"
