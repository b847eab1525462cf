#include "scan/audio/Png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>

#include "platform/HostIo.h"
#include "platform/HostProcess.h"
#include "platform/HostSystem.h"
#include "scan/core/Files.h"

namespace qv::scan {

namespace {

// libpng reports through longjmp; the message is kept for the caller.
struct PngErrorSink {
    std::string message;
};

void OnPngError(png_structp png, png_const_charp msg) {
    auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
    if (sink != nullptr) sink->message = msg != nullptr ? msg : "libpng error";
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// Where encoded bytes go: a stdio stream or a string.
struct PngSink {
    std::FILE* file = nullptr;
    std::string* bytes = nullptr;
};

void OnPngWrite(png_structp png, png_bytep data, size_t n) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    bool ok = true;
    if (sink->bytes != nullptr) {
        // No exception may cross libpng's C frames; the longjmp happens
        // once the handler is left.
        try {
            sink->bytes->append(reinterpret_cast<const char*>(data), n);
        } catch (...) {
            ok = false;
        }
    } else {
        ok = std::fwrite(data, 1, n, sink->file) == n;
    }
    if (!ok) png_error(png, sink->bytes != nullptr ? "out of memory" : "write error");
}

void OnPngFlush(png_structp) {}

// Everything between png_create_* and png_destroy_* lives here, with no
// C++ objects that need destructors, so the longjmp cannot skip any.
bool EncodeTo(PngSink* out, const RgbImage& image, PngErrorSink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, OnPngError, OnPngWarning);
    if (png == nullptr) {
        sink->message = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        sink->message = "out of memory";
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, OnPngWrite, OnPngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Rows unfiltered: a spectrogram's runs of equal pixels are what zlib
    // finds, and differences between neighbours only break them up (the
    // adaptive filters cost three times the time for a larger file).
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    // Spectrograms are noise to zlib: its fastest level packs them within a
    // few per cent of the default at a fraction of the time.
    png_set_compression_level(png, 1);
    // A few rows of history find what there is to find in these pictures;
    // zlib's default 256 KiB of state costs more to set up than to use.
    png_set_compression_window_bits(png, 12);
    png_set_compression_mem_level(png, 4);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) png_write_row(png, image.At(0, y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool Consistent(const RgbImage& image) {
    return image.width > 0 && image.height > 0 &&
           image.pixels.size() == static_cast<size_t>(image.width) * image.height * 3;
}

}  // namespace

bool WritePng(const std::string& path, const RgbImage& image, std::string* error) {
    if (!Consistent(image)) {
        Fail(error, path + ": empty or inconsistent image");
        return false;
    }
    const std::string tmp = path + ".tmp" + std::to_string(host::ProcessId());
    std::FILE* f = host::OpenStream(tmp.c_str(), "wb");
    if (f == nullptr) {
        Fail(error, tmp + ": cannot create file");
        return false;
    }
    PngErrorSink sink;
    PngSink out{f, nullptr};
    bool ok = EncodeTo(&out, image, &sink);
    if (std::fflush(f) != 0 || std::ferror(f)) ok = false;
    if (std::fclose(f) != 0) ok = false;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(host::FsPath(tmp), host::FsPath(path), ec);
        if (!ec) return true;
        sink.message = ec.message();
    }
    std::filesystem::remove(host::FsPath(tmp), ec);
    Fail(error, path + ": cannot write PNG" + (sink.message.empty() ? "" : ": " + sink.message));
    return false;
}

bool EncodePng(const RgbImage& image, std::string* bytes, std::string* error) {
    if (!Consistent(image)) return Fail(error, "empty or inconsistent image");
    bytes->clear();
    PngErrorSink sink;
    PngSink out{nullptr, bytes};
    if (!EncodeTo(&out, image, &sink)) return Fail(error, "cannot make PNG: " + sink.message);
    return true;
}

bool ReadPng(const std::string& path, RgbImage* image, std::string* error) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        Fail(error, path + ": " + img.message);
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    RgbImage out(static_cast<int>(img.width), static_cast<int>(img.height));
    if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
        Fail(error, path + ": " + img.message);
        png_image_free(&img);
        return false;
    }
    *image = std::move(out);
    return true;
}

}  // namespace qv::scan
