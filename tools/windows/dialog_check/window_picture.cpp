/*
 * Turns a window into PNG bytes on disk in two independent halves joined by `Picture`. Capture
 * copies the window's pixels into a GDI bitmap, reads them back as 32-bit rows and keeps three
 * bytes a pixel; an empty `Picture` stands for failure. Writing puts a filter byte before each
 * row, wraps the rows in a zlib stream and frames that as PNG chunks. The whole file is built in
 * memory before it is opened.
 */
#include "window_picture.h"

#include <cstdio>

namespace {

// Table-driven CRC-32 as PNG chunks require, low bit first. The table is built on the first call
// and then reused. Zero bytes of input give 0.
uint32_t Crc32(const uint8_t* data, size_t size) {
    static const auto table = [] {
        std::vector<uint32_t> entries(256);
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length field counts the body alone, while the CRC covers type and body. That is why `start`
// is taken after the length is written. An empty body still yields a full 12-byte chunk.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& body) {
    PutBigEndian(out, static_cast<uint32_t>(body.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    PutBigEndian(out, Crc32(out.data() + start, out.size() - start));
}

// A zlib stream of stored blocks: valid for every decoder, no compression.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out = {0x78, 0x01};
    size_t offset = 0;
    // A stored block's length field has 16 bits, so 70000 bytes become a block of 65535 with flag
    // 0 and one of 4465 with flag 1. Testing at the end gives empty input its one final block.
    do {
        size_t length = raw.size() - offset < 65535 ? raw.size() - offset : 65535;
        bool last = offset + length == raw.size();
        out.push_back(last ? 1 : 0);
        // Length and its complement go low byte first, unlike the PNG fields: 4465 (0x1171) is
        // written 71 11 8E EE.
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(~length));
        out.push_back(static_cast<uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + length);
        offset += length;
    } while (offset < raw.size());
    // Adler-32 over the raw bytes, block headers excluded. The modulus keeps both sums within 16
    // bits, so they pack into one word; a single byte 1 gives 00 02 00 02.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian(out, (b << 16) | a);
    return out;
}

// The bitmap must not be selected into a device context here, as GetDIBits requires. `picture` is
// changed only after every row has been read.
bool ReadBitmap(HDC dc, HBITMAP bitmap, int width, int height, Picture& picture) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    if (GetDIBits(dc, bitmap, 0, height, bgra.data(), &info, DIB_RGB_COLORS) != height) return false;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
        // GDI stores blue first, so the outer two bytes swap and the fourth is dropped.
        picture.rgb[i * 3] = bgra[i * 4 + 2];
        picture.rgb[i * 3 + 1] = bgra[i * 4 + 1];
        picture.rgb[i * 3 + 2] = bgra[i * 4];
    }
    return true;
}

// A picture whose pixels are all alike shows nothing: the capture failed.
bool ShowsSomething(const Picture& picture) {
    // Each byte is compared with the same channel of the first pixel: index 7 with index 1, both
    // green. Empty and one-pixel pictures return false.
    for (size_t i = 3; i < picture.rgb.size(); ++i)
        if (picture.rgb[i] != picture.rgb[i % 3]) return true;
    return false;
}

}  // namespace

Picture CaptureWindow(HWND window) {
    Picture picture;
    RECT frame;
    if (!GetWindowRect(window, &frame)) return picture;
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    if (width <= 0 || height <= 0) return picture;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // The pixels on the screen first: they show the window exactly as drawn,
    // children and frame included. A window that is covered or off the
    // screen is asked to paint itself instead.
    BitBlt(memory, 0, 0, width, height, screen, frame.left, frame.top, SRCCOPY);
    // Deselected so that ReadBitmap may read it; the second attempt below repeats this select,
    // draw, deselect order.
    SelectObject(memory, old);
    if (!ReadBitmap(memory, bitmap, width, height, picture) || !ShowsSomething(picture)) {
        // The first read may have succeeded with uniform pixels, so they are discarded before the
        // retry.
        picture = Picture();
        old = SelectObject(memory, bitmap);
        bool painted = PrintWindow(window, memory, 0) != 0;
        SelectObject(memory, old);
        if (!painted || !ReadBitmap(memory, bitmap, width, height, picture) || !ShowsSomething(picture))
            picture = Picture();
    }
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return picture;
}

// Expects `rgb` to hold width * height * 3 bytes; only the dimensions are checked.
bool WritePng(const Picture& picture, const std::wstring& path) {
    if (picture.width <= 0 || picture.height <= 0) return false;
    std::vector<uint8_t> raw;
    size_t stride = static_cast<size_t>(picture.width) * 3;
    raw.reserve((stride + 1) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        raw.push_back(0);  // no filter
        const uint8_t* row = picture.rgb.data() + y * stride;
        raw.insert(raw.end(), row, row + stride);
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, static_cast<uint32_t>(picture.width));
    PutBigEndian(header, static_cast<uint32_t>(picture.height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, adaptive filters, no interlace
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", ZlibStored(raw));
    PutChunk(png, "IEND", {});
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (!file) return false;
    bool ok = fwrite(png.data(), 1, png.size(), file) == png.size();
    // fclose runs first so the file is closed even after a short write, and its result counts
    // because buffered bytes may fail only then.
    return fclose(file) == 0 && ok;
}

// The first call measures, the second fills. Passing the length explicitly keeps embedded nulls
// and adds no terminator; a size of 0 gives an empty string.
std::string Utf8(const std::wstring& text) {
    int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size, nullptr,
                            nullptr);
    return out;
}
