#include "app/repository/migrations.h"

#include <algorithm>

namespace repository {

std::vector<database::Migration> Migrations() {
    std::vector<database::Migration> out;
    for (const auto& f : MigrationFiles()) {
        // The build takes only files whose names parse (see CMakeLists.txt).
        auto m = database::ParseMigrationName(f.name);
        if (!m) continue;
        m->sql = f.data;
        out.push_back(std::move(*m));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    return out;
}

}  // namespace repository
