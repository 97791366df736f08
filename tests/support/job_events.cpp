#include "support/job_events.hpp"

#include <algorithm>
#include <filesystem>

namespace testing_support {

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json followJob(EventStream& s, const std::string& jobId, std::vector<nlohmann::json>* seen,
                         std::chrono::milliseconds timeout) {
    for (;;) {
        auto block = s.next(timeout);
        if (!block) return nlohmann::json{{"state", "no event"}};
        auto at = block->find("data: ");
        if (block->rfind("event: job\n", 0) != 0 || at == std::string::npos) continue;
        auto j = nlohmann::json::parse(block->substr(at + 6));
        if (j["id"] != jobId) continue;
        if (seen) seen->push_back(j);
        if (j["state"] != "running") return j;
    }
}

nlohmann::json waitForProgress(EventStream& s, const std::string& jobId, std::chrono::milliseconds timeout) {
    for (;;) {
        auto block = s.next(timeout);
        if (!block) return nlohmann::json{{"state", "no event"}};
        auto at = block->find("data: ");
        if (block->rfind("event: job\n", 0) != 0 || at == std::string::npos) continue;
        auto j = nlohmann::json::parse(block->substr(at + 6));
        if (j["id"] != jobId) continue;
        if (j["state"] != "running" || j.value("progress", 0.0) > 0) return j;
    }
}

}  // namespace testing_support
