#pragma once
// A fixture for suites that share one program, started once per suite.
#include <memory>

#include <gtest/gtest.h>

#include "support/trimora_process.hpp"

namespace testing_support {

class AppSuite : public ::testing::Test {
protected:
    static inline std::unique_ptr<TrimoraProcess> app;

    static void startApp(LaunchOptions opts = {}) {
        app = std::make_unique<TrimoraProcess>(std::move(opts));
        ASSERT_TRUE(app->started()) << app->stderrText();
    }
    static void SetUpTestSuite() { startApp(); }
    static void TearDownTestSuite() { app.reset(); }
};

}  // namespace testing_support
