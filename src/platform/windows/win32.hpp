#pragma once
// Private to the Windows layer: the Windows headers with the settings every file here
// needs, text conversion at the system-call boundary, handles and system error texts.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: nothing newer may be linked statically
#endif
#ifndef WINVER
#define WINVER _WIN32_WINNT
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace platform::winsys {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for an error code, starting lower-case and without the final period.
std::string errorText(DWORD code);
inline Error lastError(std::string_view what) { return Error(std::string(what) + ": " + errorText(GetLastError())); }

// The value of an environment variable, "" when unset.
std::string getenv(const std::string& name);

// Full path of a program in the Windows folder or its System32 folder ("explorer.exe").
std::string windowsDirFile(const char* name);
std::string systemDirFile(const char* name);

// Owns one HANDLE; INVALID_HANDLE_VALUE and null both mean "none".
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = nullptr) {
        if (*this) CloseHandle(h_);
        h_ = h;
    }
    HANDLE release() { return std::exchange(h_, nullptr); }

private:
    HANDLE h_ = nullptr;
};

// Starts `application` with `commandLine` exactly as given, no handles inherited,
// and closes our handles to it at once (Windows keeps nothing to collect).
Status startRaw(const std::string& application, const std::string& commandLine);

}  // namespace platform::winsys
