#!/usr/bin/env bash
# The real co-installer under Wine, in a fresh prefix made here and removed
# at the end: the package's libraries copied where Windows keeps them
# (KXCI7394.dll and Kxas7394.dll in system32, Kxaw7394.dll in syswow64), a
# small program calls ProcCoInst with DIF_INSTALLDEVICE; reg query shows the
# layout in the 64-bit and the 32-bit registry view; the probe host of each
# width finds the driver in its view's ASIO list and creates it through COM
# (the 32-bit host loading the path the co-installer wrote through WOW64's
# file redirection). Then DIF_REMOVE with a Kxcp7394.cpl in system32 deletes
# it; with the file held open by another program it schedules the deletion
# (PendingFileRenameOperations), which a restart of the prefix (wineboot -r)
# carries out; afterwards neither host finds the driver.
#
# wine_coinst_check.sh <dir of the x86_64 binaries> <dir of the i686 binaries>
set -euo pipefail
bin64=$(cd "$1" && pwd)
bin32=$(cd "$2" && pwd)

. "$(dirname "$0")/wine_prefix.sh"
cp "$bin64/KXCI7394.dll" "$bin64/Kxas7394.dll" "$drive/system32/"
cp "$bin32/Kxaw7394.dll" "$drive/syswow64/"
for tool in coinst_call hold_file; do cp "$bin64/$tool.exe" "$work/"; done
cp "$bin64/asio_probe.exe" "$work/probe64.exe"
cp "$bin32/asio_probe.exe" "$work/probe32.exe"

reg() { "$WINE64" reg "$@" 2>/dev/null | tr -d '\r'; }
has() {  # has <view: 64 or 32> <key> <value name or (Default)> <text>
    reg query "$2" "/reg:$1" | grep -F -- "$3" | grep -qF -- "$4"
}
absent() { ! "$WINE64" reg query "$2" "/reg:$1" >/dev/null 2>&1; }
no_value() { ! "$WINE64" reg query "$1" /v "$2" /reg:64 >/dev/null 2>&1; }
call() { "$WINE64" "$work/coinst_call.exe" "$@"; }
cpl="$drive/system32/Kxcp7394.cpl"

clsid='{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}'
check "ProcCoInst(DIF_INSTALLDEVICE) answers NO_ERROR" call install
wineserver -w

# The same key names in each view: the view decides which keys they reach.
for view in 64 32; do
    library=Kxas7394.dll
    [ "$view" = 32 ] && library=Kxaw7394.dll
    entry='HKLM\SOFTWARE\ASIO\Zentora XL'
    check "$view-bit view: $entry CLSID" has "$view" "$entry" CLSID "$clsid"
    check "$view-bit view: $entry Description" has "$view" "$entry" Description "Zentora XL"
    check "$view-bit view: class key" has "$view" "HKCR\\CLSID\\$clsid" "(Default)" "Zentora XL"
    check "$view-bit view: InprocServer32" has "$view" "HKCR\\CLSID\\$clsid\\InprocServer32" "(Default)" \
        "C:\\windows\\system32\\$library"
    check "$view-bit view: ThreadingModel" has "$view" "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel Apartment
done

echo "--- 64-bit host"
check "64-bit host finds and creates Kxas7394 through the ASIO list" "$WINE64" "$work/probe64.exe"
echo "--- 32-bit host"
check "32-bit host finds and creates Kxaw7394 through the ASIO list" "$WINE32" "$work/probe32.exe"

# Removal with the control-panel file present and free: deleted at once.
echo "old control panel" >"$cpl"
check "ProcCoInst(DIF_REMOVE) answers NO_ERROR" call remove
check "a free Kxcp7394.cpl is deleted at once" test ! -e "$cpl"
session='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager'
check "nothing is scheduled for the restart" no_value "$session" PendingFileRenameOperations
for view in 64 32; do
    check "$view-bit view: no driver entry left" absent "$view" 'HKLM\SOFTWARE\ASIO\Zentora XL'
    check "$view-bit view: no class key left" absent "$view" "HKCR\\CLSID\\$clsid"
done

# Removal with the file held open by another program: scheduled, and gone
# after the restart.
check "reinstalled" call install
echo "old control panel" >"$cpl"
"$WINE64" "$work/hold_file.exe" 'C:\windows\system32\Kxcp7394.cpl' 'C:\held' 'C:\release' &
holder=$!
for _ in $(seq 300); do [ -e "$WINEPREFIX/drive_c/held" ] && break; sleep 0.1; done
check "the other program holds Kxcp7394.cpl" test -e "$WINEPREFIX/drive_c/held"
check "ProcCoInst(DIF_REMOVE) answers NO_ERROR with the file in use" call remove
check "the file in use is still there" test -e "$cpl"
check "its deletion is pending restart" has 64 "$session" PendingFileRenameOperations 'Kxcp7394.cpl'
touch "$WINEPREFIX/drive_c/release"
wait "$holder" || true

wineserver -w
"$WINE64" wineboot -r >/dev/null 2>&1
wineserver -w
check "the restart deleted it" test ! -e "$cpl"

echo "--- 64-bit host after removal"
check "64-bit host finds no driver" "$WINE64" "$work/probe64.exe" 0
echo "--- 32-bit host after removal"
check "32-bit host finds no driver" "$WINE32" "$work/probe32.exe" 0

finish_checks "Wine checks of the co-installer"
