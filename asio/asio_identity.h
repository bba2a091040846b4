// Who the ASIO driver is to the system: its COM class, its name and the
// registry layout that makes hosts find it. The driver's registration and
// the co-installer write this layout; both read it from here.
//
//   HKEY_CLASSES_ROOT\CLSID\{class id}                 (default) = description
//   HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32  (default) = library path
//                                                      ThreadingModel = "Apartment"
//   HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<driver name>     CLSID = "{class id}"
//                                                      Description = description
// A 32-bit library's keys land in the 32-bit registry view; the co-installer
// writes both views' keys from a 64-bit process, the 32-bit ones through
// their Wow6432Node paths.
#pragma once

#include <objbase.h>

// {4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}
inline constexpr GUID CLSID_ZentoraAsio = {
    0x4D7E2B19, 0x60A5, 0x4c3e, {0x8F, 0x21, 0xB9, 0xC0, 0x6A, 0x5E, 0x7D, 0x12}};
// Each text of the layout in both character sets, from one literal: the
// libraries write the ANSI form, the co-installer the UTF-16 one (name##W).
#define ZX_ASIO_LAYOUT_TEXT(name, text)  \
    inline constexpr char name[] = text; \
    inline constexpr WCHAR name##W[] = L"" text;

ZX_ASIO_LAYOUT_TEXT(kAsioClassIdText, "{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}")

ZX_ASIO_LAYOUT_TEXT(kAsioDriverName, "Zentora XL")
ZX_ASIO_LAYOUT_TEXT(kAsioDescription, "Zentora XL")
inline constexpr LONG kAsioDriverVersion = 1;

ZX_ASIO_LAYOUT_TEXT(kClassesKey, "CLSID")
ZX_ASIO_LAYOUT_TEXT(kInprocServerKey, "InprocServer32")
ZX_ASIO_LAYOUT_TEXT(kThreadingModelValue, "ThreadingModel")
ZX_ASIO_LAYOUT_TEXT(kThreadingModel, "Apartment")
ZX_ASIO_LAYOUT_TEXT(kSoftwareKey, "SOFTWARE")
ZX_ASIO_LAYOUT_TEXT(kAsioListKey, "ASIO")
ZX_ASIO_LAYOUT_TEXT(kAsioClsidValue, "CLSID")
ZX_ASIO_LAYOUT_TEXT(kAsioDescriptionValue, "Description")

// The file names of the two builds.
ZX_ASIO_LAYOUT_TEXT(kAsioLibrary64, "Kxas7394.dll")
ZX_ASIO_LAYOUT_TEXT(kAsioLibrary32, "Kxaw7394.dll")

#undef ZX_ASIO_LAYOUT_TEXT
