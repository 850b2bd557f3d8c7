/*
 * Builds the API description at program start and answers requests under /swagger/. The record
 * takes its template from the embedded doc.json and enters a map under its instance name. A
 * request for doc.json looks the record up and fills the template in afresh; other names go to the
 * embedded files. The map holds a pointer, so a changed value shows in the next answer.
 */
#include "app/docs/docs.h"

#include <map>

#include "platform/json/json.h"
#include "app/docs/assets.h"

namespace docs {

namespace {

// Replaces every occurrence of `from` in `s` with `to`.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    // Searching resumes after the inserted text, so a `to` containing `from` is not replaced
    // again. `from` must not be empty, or the loop would never end.
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}

std::string jsonText(std::string_view s) {
    std::string out;
    json::WriteString(out, s);
    return out;
}

// Built on first use, so registration during static initialization finds a ready map.
std::map<std::string, const swaggerInfo*, std::less<>>& registry() {
    static std::map<std::string, const swaggerInfo*, std::less<>> r;
    return r;
}

}  // namespace

swaggerInfo SwaggerInfo{
    "1.0",
    "localhost:8080",
    "/",
    {},
    "Telegram Quiz Mini App API",
    "API для Telegram Mini App с викторинами, QR-сканированием и внутренней валютой",
    "swagger",
    [] {
        // Without the file the template stays empty, which the handler answers with 500.
        const http::EmbeddedFile* doc = http::FindFile(Assets(), "doc.json");
        return doc ? doc->data : std::string_view();
    }(),
};

namespace {
// Registers SwaggerInfo under its instance name at program start (after it is built).
const bool registered = [] {
    registry()[SwaggerInfo.InstanceName()] = &SwaggerInfo;
    return true;
}();
}  // namespace

std::string swaggerInfo::ReadDoc() const {
    std::string doc(SwaggerTemplate);
    std::string schemes = "[";
    for (std::size_t i = 0; i < Schemes.size(); ++i) {
        if (i) schemes += ",";
        schemes += jsonText(Schemes[i]);
    }
    schemes += "]";
    // The placeholder is matched with its quotes because the replacement brings its own:
    // "{{.Version}}" becomes "1.0". Empty Schemes give [].
    replaceAll(doc, "\"{{.Schemes}}\"", schemes);
    replaceAll(doc, "\"{{.Version}}\"", jsonText(Version));
    replaceAll(doc, "\"{{.Host}}\"", jsonText(Host));
    replaceAll(doc, "\"{{.BasePath}}\"", jsonText(BasePath));
    replaceAll(doc, "\"{{.Title}}\"", jsonText(Title));
    replaceAll(doc, "\"{{.Description}}\"", jsonText(Description));
    return doc;
}

const swaggerInfo* Lookup(std::string_view instanceName) {
    auto it = registry().find(instanceName);
    return it == registry().end() ? nullptr : it->second;
}

void Register(http::App& app) {
    http::Handler serve = [](http::Ctx& c) -> base::Result<void> {
        std::string_view name = c.Params("*");
        if (name.empty()) {
            c.Status(301);
            c.Set("Location", "/swagger/index.html");
            c.Send("", "text/plain; charset=utf-8");
            return {};
        }
        // The embedded doc.json still holds the placeholders, so it is caught here before
        // SendFile.
        if (name == "doc.json") {
            const swaggerInfo* info = Lookup("swagger");
            if (info == nullptr || info->SwaggerTemplate.empty()) {
                c.Status(500);
                c.Send("Internal Server Error", "text/plain; charset=utf-8");
                return {};
            }
            c.Status(200);
            c.Send(info->ReadDoc(), http::ContentTypeOf(name));
            return {};
        }
        http::SendFile(c, Assets(), name);
        return {};
    };
    app.Get("/swagger/*", http::NonBlocking(std::move(serve)));  // in-memory assets only
}

}  // namespace docs
