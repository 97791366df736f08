#pragma once
// A fixture for suites that run exports: one program per suite, started with its encoder
// detection finished (re-encode checks need it), and a fresh event stream per test.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app_suite.hpp"
#include "support/http_client.hpp"
#include "support/trimora_process.hpp"

namespace testing_support {

class ExportSuite : public AppSuite {
protected:
    std::unique_ptr<EventStream> events;
    TempDir out;

    static void startApp(LaunchOptions opts = {});
    static void SetUpTestSuite() { startApp(); }
    void SetUp() override;

    // Posts the export and expects it to start; the reply, or {"state": "not started", "reply": body}.
    nlohmann::json startExport(const nlohmann::json& body);
    // Posts the export and follows its job to the end; the last job record.
    nlohmann::json runExport(const nlohmann::json& body, std::vector<nlohmann::json>* seen = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(180));
};

}  // namespace testing_support
