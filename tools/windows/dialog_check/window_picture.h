// Pictures of windows for the Windows-side checks: a window's image as
// 24-bit pixels, written as a PNG file by a small encoder of our own (stored
// deflate blocks, no compression library needed).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // rows top first, 3 bytes a pixel
};

// The window as it is drawn now, frame and caption included: asks the window
// to paint itself into a bitmap (PrintWindow) and falls back to the pixels on
// the screen when it cannot. An empty picture when neither works.
Picture CaptureWindow(HWND window);

// Writes the picture as an 8-bit RGB PNG; false when the file cannot be
// written or the picture is empty.
bool WritePng(const Picture& picture, const std::wstring& path);

// The text as UTF-8, for messages on the console.
std::string Utf8(const std::wstring& text);
