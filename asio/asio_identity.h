// Who the ASIO driver is to the system: its COM class, its name and the
// registry layout that makes hosts find it. The driver's registration and
// the co-installer write this layout; both read it from here.
//
//   HKEY_CLASSES_ROOT\CLSID\{class id}                 (default) = description
//   HKEY_CLASSES_ROOT\CLSID\{class id}\InprocServer32  (default) = library path
//                                                      ThreadingModel = "Apartment"
//   HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<driver name>     CLSID = "{class id}"
//                                                      Description = description
// A 32-bit library's keys land in the 32-bit registry view.
#pragma once

#include <objbase.h>

// {4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}
inline constexpr GUID CLSID_ZentoraAsio = {
    0x4D7E2B19, 0x60A5, 0x4c3e, {0x8F, 0x21, 0xB9, 0xC0, 0x6A, 0x5E, 0x7D, 0x12}};
inline constexpr char kAsioClassIdText[] = "{4D7E2B19-60A5-4c3e-8F21-B9C06A5E7D12}";

inline constexpr char kAsioDriverName[] = "Zentora XL";
inline constexpr char kAsioDescription[] = "Zentora XL";
inline constexpr LONG kAsioDriverVersion = 1;

inline constexpr char kClassesKey[] = "CLSID";
inline constexpr char kInprocServerKey[] = "InprocServer32";
inline constexpr char kThreadingModelValue[] = "ThreadingModel";
inline constexpr char kThreadingModel[] = "Apartment";
inline constexpr char kSoftwareKey[] = "SOFTWARE";
inline constexpr char kAsioListKey[] = "ASIO";
inline constexpr char kAsioClsidValue[] = "CLSID";
inline constexpr char kAsioDescriptionValue[] = "Description";

// The file names of the two builds.
inline constexpr char kAsioLibrary64[] = "Kxas7394.dll";
inline constexpr char kAsioLibrary32[] = "Kxaw7394.dll";
