// Small helpers shared by the identity tests that talk to PostgreSQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/database/database.h"
#include "support/pg.h"

namespace identitytest {

// A pool on a fresh database with the schema applied; `url` receives its URL.
inline std::shared_ptr<database::Pool> FreshPool(std::string* url = nullptr) {
    std::string u = testsupport::FreshDatabase();
    if (url) *url = u;
    auto p = database::Connect(u);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : nullptr;
}

// Drops the database behind `url`, closing its connections, so that a pool
// on it can no longer reach it.
inline void DropDatabase(const std::string& url) {
    std::string name = url.substr(url.rfind('/') + 1);
    if (auto q = name.find('?'); q != std::string::npos) name.resize(q);
    testsupport::ExecSQL(testsupport::AdminDatabaseURL(), "DROP DATABASE " + name + " WITH (FORCE)");
}

}  // namespace identitytest
