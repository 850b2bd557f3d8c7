#include "support/web_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace testsupport {

std::string PageFile(std::span<const http::EmbeddedFile> own, std::span<const http::EmbeddedFile> shared,
                     std::string_view name) {
    if (const auto* f = http::FindFile(own, name)) return std::string(f->data);
    if (const auto* f = http::FindFile(shared, name)) return std::string(f->data);
    return {};
}

int ExpectClosedModuleGraph(std::span<const http::EmbeddedFile> own, std::span<const http::EmbeddedFile> shared,
                            std::string_view folder, int scripts) {
    std::set<std::string> names;
    for (const auto& a : own) names.insert(std::string(a.name));
    for (const auto& a : shared) names.insert(std::string(a.name));
    auto file = [&](std::string_view name) { return PageFile(own, shared, name); };

    std::string index = file("index.html");
    std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)");
    std::regex src("src=\"" + std::string(folder) + "([^\"]+)\"");
    int found = 0;
    for (std::sregex_iterator it(index.begin(), index.end(), script), end; it != end; ++it) {
        ++found;
        std::string attrs = (*it)[1];
        std::smatch m;
        EXPECT_TRUE(std::regex_search(attrs, m, src)) << "script without a " << folder << " source: " << attrs;
        if (m.size() > 1) {
            EXPECT_TRUE(names.count(m[1])) << m[1];
        }
        EXPECT_TRUE(std::string((*it)[2]).find_first_not_of(" \t\r\n") == std::string::npos) << "inline script";
    }
    EXPECT_EQ(found, scripts);
    for (const char* banned : {"style=", "<style", "http://", "https://"})
        EXPECT_EQ(index.find(banned), std::string::npos) << banned;

    // import … from "x", import "x", export … from "x" (minified or not).
    std::regex spec(R"re((?:\bfrom|\bimport)\s*["']([^"']+)["'])re");
    int imports = 0;
    for (const auto& name : names) {
        if (!name.ends_with(".js") || name == "vendor/telegram-web-app.js") continue;
        std::string text = file(name);
        std::string dir = name.find('/') == std::string::npos ? "" : name.substr(0, name.rfind('/') + 1);
        for (std::sregex_iterator it(text.begin(), text.end(), spec), end; it != end; ++it) {
            std::string target = (*it)[1];
            ++imports;
            SCOPED_TRACE(name + " imports " + target);
            EXPECT_TRUE(target.starts_with("./") || target.starts_with("../"));
            std::string resolved = target.starts_with("../") ? target.substr(3) : dir + target.substr(2);
            EXPECT_TRUE(names.count(resolved)) << resolved;
        }
        EXPECT_EQ(text.find("sourceMappingURL"), std::string::npos) << name;
    }
    return imports;
}

}  // namespace testsupport
