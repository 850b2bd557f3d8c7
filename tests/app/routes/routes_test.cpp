// The route table: the server's routes as the composition root mounts
// them, and the stand-in table the HTTP fuzz targets drive, which must list
// the same routes in the same order so that it cannot drift.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuzz_app.h"
#include "platform/http/http.h"
#include "support/app.h"

namespace {

std::vector<std::string> listed(const http::App& app) {
    std::vector<std::string> out;
    for (const auto& r : app.Routes()) out.push_back(r.method + " " + r.path);
    return out;
}

TEST(Routes, FuzzStandInsListTheServersRoutes) {
    auto real = testsupport::MountedApp(nullptr, nullptr);
    http::App standIn;
    fuzzapp::Build(standIn);
    ASSERT_FALSE(listed(*real).empty());
    EXPECT_EQ(listed(standIn), listed(*real));
}

}  // namespace
