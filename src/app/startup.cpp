/*
 * Builds two pieces of text for the user: the tool paths, or a warning when they are absent, and a
 * printable socket address.
 */
#include "app/startup.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "ffmpeg/tools.hpp"
#include "platform/platform.hpp"

std::string toolsBlock(const App& app) {
    if (app.tools && app.tools->ok()) return fmt::format("ffmpeg:  {}\nffprobe: {}\n\n", app.tools->FFmpeg, app.tools->FFprobe);
    std::string exe = platform::exeSuffix();
    return "WARNING: ffmpeg/ffprobe not found.\n"
           "  Put ffmpeg" + exe + " and ffprobe" + exe + " in the same folder as this program\n"
           "  (or on your PATH). Windows builds: https://www.gyan.dev/ffmpeg/builds/\n\n";
}

std::string displayAddress(const http::SocketAddress& a) {
    std::string host = a.unspecified ? "127.0.0.1" : a.ip;
    // The brackets keep the port apart from an IPv6 host's own colons: ::1 with port 8080 gives
    // [::1]:8080.
    if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, a.port);
    return fmt::format("{}:{}", host, a.port);
}
