// A thin wrapper over libpng: writes an 8-bit RGB image whole, under a
// temporary name first, so a PNG under its final name is always complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::scan {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // rows top to bottom, 3 bytes per pixel

    RgbImage() = default;
    RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, 0) {}
    uint8_t* At(int x, int y) { return pixels.data() + (static_cast<size_t>(y) * width + x) * 3; }
    const uint8_t* At(int x, int y) const {
        return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
    }
};

// Writes image to path (via a temporary file in the same directory and a
// rename). No time or text chunks, so the same image gives the same bytes.
// False, with a message in *error, when the image is empty or inconsistent
// or the file cannot be written; nothing is left under path then.
bool WritePng(const std::string& path, const RgbImage& image, std::string* error);

// The same PNG bytes in memory (for the review server).
bool EncodePng(const RgbImage& image, std::string* bytes, std::string* error);

// Reads an 8-bit RGB PNG (as written above); for tests and tools.
bool ReadPng(const std::string& path, RgbImage* image, std::string* error);

}  // namespace qv::scan
