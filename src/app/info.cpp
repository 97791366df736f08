// GET /api/info: what the page needs to know about the program and its surroundings.
#include "app/app.hpp"
#include "export/formats.hpp"
#include "ffmpeg/tools.hpp"
#include "fs/file_kinds.hpp"
#include "http/json_reply.hpp"

// Builds the reply afresh from the tools, the platform and the format tables on each call; nothing
// in the request is read.
void App::handleInfo(http::ResponseWriter& w, http::Request&) {
    Json j;
    j["version"] = kVersion;
    j["os"] = platform::osName();
    j["sep"] = platform::pathSeparator();
    j["home"] = platform::homeDir();
    j["ffmpeg"] = tools->FFmpeg;
    j["ffprobe"] = tools->FFprobe;
    j["ffmpegOK"] = tools->ok();
    j["ffmpegVersion"] = tools->version();
    j["nativeDialogs"] = platform::nativeDialogsAvailable();
    auto codecs = tools->codecList();
    if (codecs.empty()) {
        // An empty list is sent as null rather than as an empty array, so code reading the reply
        // must accept both types.
        j["codecs"] = nullptr;
    } else {
        j["codecs"] = Json::array();
        for (auto& c : codecs) j["codecs"].push_back(codecJSON(c));
    }
    j["codecsReady"] = tools->encodersReady();
    j["captionsOK"] = tools->hasFilter("subtitles");
    // Set to an array first, since push_back alone would leave the field null if the table were
    // empty.
    j["containers"] = Json::array();
    for (auto& c : containerTable()) j["containers"].push_back(containerJSON(c));
    j["copyExts"] = copyExts();
    j["smartExts"] = smartExts();
    j["gifDithers"] = gifDithers();
    j["mediaExts"] = mediaExts();
    writeJSON(w, j);
}
