// Holds a file open as a running program does, for the Wine check of the
// co-installer's scheduled deletion: opens the path without sharing its
// deletion, creates the ready file once it holds it, and keeps it open until
// the stop file appears (or a minute passes).
//
// hold_file <path> <ready file> <stop file>
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        printf("usage: hold_file <path> <ready file> <stop file>\n");
        return 2;
    }
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        printf("FAIL open: error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    for (int waited = 0; waited < 600 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++waited) Sleep(100);
    CloseHandle(held);
    return 0;
}
