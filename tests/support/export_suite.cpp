/*
 * Posts exports to the running program and follows each job to its end on the event stream that
 * SetUp opened before the test's first post.
 */
#include "support/export_suite.hpp"

#include <thread>

#include "support/job_events.hpp"
#include "util/json.hpp"

namespace testing_support {

using nlohmann::json;

void ExportSuite::startApp(LaunchOptions opts) {
    AppSuite::startApp(std::move(opts));
    // A fatal assertion leaves only its own function, so the base's failure must be checked before
    // app is used.
    if (::testing::Test::HasFatalFailure()) return;
    // At most 400 polls 50 ms apart, about 20 s plus the requests' own time.
    for (int i = 0; i < 400 && !json::parse(app->get("/api/info").body)["codecsReady"].get<bool>(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void ExportSuite::SetUp() {
    events = std::make_unique<EventStream>(app->host(), app->port(), "/api/events", app->authHeaders());
    ASSERT_TRUE(events->connected()) << "status " << events->status() << "\n" << app->stderrText();
}

json ExportSuite::startExport(const json& body) {
    auto r = app->post("/api/export", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return json{{"state", "not started"}, {"reply", r.body}};
    return json::parse(r.body);
}

json ExportSuite::runExport(const json& body, std::vector<json>* seen, std::chrono::milliseconds timeout) {
    auto reply = startExport(body);
    // A "not started" reply has no jobId, so it is returned without waiting for events.
    if (!reply.contains("jobId")) return reply;
    return followJob(*events, reply["jobId"], seen, timeout);
}

}  // namespace testing_support
