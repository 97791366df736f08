#pragma once
// Small helpers shared by the integration tests that run jobs.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/trimora_process.hpp"

namespace testing_support {

// The program's event stream, opened with the page's credentials (a test failure when refused).
std::unique_ptr<EventStream> openStream(const TrimoraProcess& p);

// Names in `dir`, sorted (empty when it cannot be read).
std::vector<std::string> filesIn(const std::string& dir);

// Job events for `jobId` until it has ended (neither waiting nor running); the last record ({"state": "no event"}
// when the stream falls silent for `timeout`). Every record seen is appended to `seen`.
nlohmann::json followJob(EventStream& s, const std::string& jobId, std::vector<nlohmann::json>* seen = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The first record of `jobId` that reports progress while running (the job is then truly
// mid-way); its last record instead when it ended first, or {"state": "no event"}.
nlohmann::json waitForProgress(EventStream& s, const std::string& jobId,
                               std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testing_support
