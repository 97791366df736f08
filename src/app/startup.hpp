#pragma once
#include <string>

#include "http/http.hpp"

class App;

// "ffmpeg:  <path>\nffprobe: <path>\n\n", or the warning block when a tool is missing.
std::string toolsBlock(const App& app);
// Host and port as shown in the editor address: unspecified shown as 127.0.0.1, IPv6 in brackets.
std::string displayAddress(const http::SocketAddress& a);
