// UTF-8 <-> UTF-16 for the Windows side of the host layer: host paths are
// UTF-8, the wide Windows API takes UTF-16. Windows only.
#pragma once

#ifdef _WIN32

#include "platform/WinApi.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace qv::host::win {

// False for text that is not valid UTF-8, or when memory runs out.
inline bool Utf8ToWide(const char* text, std::wstring& out) {
    out.clear();
    const size_t n = std::strlen(text);
    if (n == 0) return true;
    if (n > static_cast<size_t>(INT_MAX)) return false;
    const int len = static_cast<int>(n);
    const int need = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, len, nullptr, 0);
    if (need <= 0) return false;
    try {
        out.resize(static_cast<size_t>(need));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, len, out.data(), need) == need;
}

// False for text that is not valid UTF-16, or when memory runs out.
inline bool WideToUtf8(const wchar_t* text, std::string& out) {
    out.clear();
    const size_t n = std::wcslen(text);
    if (n == 0) return true;
    if (n > static_cast<size_t>(INT_MAX)) return false;
    const int len = static_cast<int>(n);
    const int need = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return false;
    try {
        out.resize(static_cast<size_t>(need));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, len, out.data(), need, nullptr, nullptr) ==
           need;
}

// The system's own words for a Windows error code, without the final
// period and line end; "error N" when it has none.
inline std::string SystemErrorText(unsigned long code) {
    wchar_t* buf = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        std::wstring w(buf, n);
        while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
            w.pop_back();
        }
        WideToUtf8(w.c_str(), text);
    }
    if (buf != nullptr) ::LocalFree(buf);
    return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace qv::host::win

#endif  // _WIN32
