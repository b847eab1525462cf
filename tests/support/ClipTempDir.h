// A fresh temporary directory for tests that write files, removed with all
// its contents afterwards. Optionally made the working directory for its
// lifetime, for code that resolves model paths against the working directory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv::test {

class ClipTempDir {
public:
    explicit ClipTempDir(bool enter = false) {
        static std::atomic<int> serial{0};
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            auto candidate = base / ("qv-clip-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(serial.fetch_add(1)));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec)) {
                path_ = candidate;
                break;
            }
        }
        if (enter) {
            old_ = std::filesystem::current_path();
            std::filesystem::current_path(path_);
        }
    }
    ~ClipTempDir() {
        std::error_code ec;
        if (!old_.empty()) std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    ClipTempDir(const ClipTempDir&) = delete;
    ClipTempDir& operator=(const ClipTempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path old_;
};

}  // namespace qv::test
