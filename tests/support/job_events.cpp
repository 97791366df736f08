#include "support/job_events.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/trimora_process.hpp"
#include "util/json.hpp"

namespace testing_support {

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The next job record of `jobId`, or nothing when the stream falls silent for `timeout`.
std::optional<nlohmann::json> nextRecord(EventStream& s, const std::string& jobId, std::chrono::milliseconds timeout) {
    for (;;) {
        auto block = s.next(timeout);
        if (!block) return std::nullopt;
        auto at = block->find("data: ");
        if (block->rfind("event: job\n", 0) != 0 || at == std::string::npos) continue;
        auto j = nlohmann::json::parse(block->substr(at + 6));
        if (j["id"] == jobId) return j;
    }
}

}  // namespace

std::unique_ptr<EventStream> openStream(const TrimoraProcess& p) {
    auto s = std::make_unique<EventStream>(p.host(), p.port(), "/api/events", p.authHeaders());
    EXPECT_TRUE(s->connected());
    return s;
}

nlohmann::json followJob(EventStream& s, const std::string& jobId, std::vector<nlohmann::json>* seen,
                         std::chrono::milliseconds timeout) {
    while (auto j = nextRecord(s, jobId, timeout)) {
        if (seen) seen->push_back(*j);
        if ((*j)["state"] != "running" && (*j)["state"] != "queued") return *j;
    }
    return nlohmann::json{{"state", "no event"}};
}

nlohmann::json waitForProgress(EventStream& s, const std::string& jobId, std::chrono::milliseconds timeout) {
    while (auto j = nextRecord(s, jobId, timeout))
        if ((*j)["state"] != "running" || j->value("progress", 0.0) > 0) return *j;
    return nlohmann::json{{"state", "no event"}};
}

}  // namespace testing_support
